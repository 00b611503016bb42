import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";

// Whether the local sources are on but wait for Full Disk Access, so the empty Inbox keeps the
// first-run panel and its access steps. With `check` (Messages on, no conversations) it
// asks the access and the stored skip of the local sources once. The first-run panel settles it
// itself: waiting when it turns the local sources on without access, not waiting when the user
// skips them. Once known it stays so while the Inbox shows: a grant that arrives meanwhile shows
// as granted inside the panel instead of replacing it.
export function useAwaitingAccess(check: boolean): { waiting: boolean | null; settle: (waiting: boolean) => void } {
  const [waiting, setWaiting] = useState<boolean | null>(null);
  const known = useRef(false);
  const settle = useCallback((value: boolean) => {
    known.current = true;
    setWaiting(value);
  }, []);

  useEffect(() => {
    if (!check || known.current) return;
    let live = true;
    Promise.all([
      invoke<{ granted?: unknown }>("full_disk_access_status")
        .then((reply) => reply?.granted === true)
        .catch(() => false),
      invoke<string | null>("get_setting", { key: "onboarding_local_skipped" })
        .then((value) => value === "true")
        .catch(() => false),
    ]).then(([granted, skipped]) => {
      if (live && !known.current) settle(!granted && !skipped);
    });
    return () => {
      live = false;
    };
  }, [check, settle]);

  return { waiting, settle };
}
