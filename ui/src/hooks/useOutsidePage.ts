import { useEffect, useState } from "react";
import { invoke } from "../bridge";

// The outside pages the setup pages open. Each is a setting, so a build or a user can point it
// elsewhere; the default holds until (and unless) the setting answers with an address.
const DEFAULTS = {
  gog_home_url: "https://gogcli.sh",
  extension_store_url: "https://chromewebstore.google.com/detail/abcdefghijklmnopabcdefghijklmnop",
} as const;

export function useOutsidePage(key: keyof typeof DEFAULTS): string {
  const [url, setUrl] = useState<string>(DEFAULTS[key]);
  useEffect(() => {
    invoke<string | null>("get_setting", { key })
      .then((value) => {
        if (typeof value === "string" && /^https:\/\/[^\s]+$/.test(value)) setUrl(value);
      })
      .catch(() => {});
  }, [key]);
  return url;
}

export function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return url;
  }
}
