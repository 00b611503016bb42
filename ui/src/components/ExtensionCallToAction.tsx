// The call to install the companion browser extension. It hides for good once an extension is
// known or the user dismissed it; until the first answers about both it shows nothing, so a
// call the user dismissed before never shows for a moment.
import { useEffect, useState } from "react";
import { invoke, openUrl } from "../bridge";
import { usePoll } from "../hooks/usePoll";

const EXTENSION_STORE_URL = "https://chromewebstore.google.com/detail/abcdefghijklmnopabcdefghijklmnop";

export function ExtensionCallToAction() {
  const [dismissed, setDismissed] = useState<boolean | null>(null);
  const [known, setKnown] = useState<boolean | null>(null);
  const [devSteps, setDevSteps] = useState(false);

  useEffect(() => {
    invoke<string | null>("get_setting", { key: "extension_cta_dismissed" })
      .then((value) => setDismissed(value === "true"))
      .catch(() => setDismissed(false));
  }, []);
  usePoll(
    () =>
      invoke<unknown[]>("list_extension_instances")
        .then((list) => Array.isArray(list) && list.length > 0)
        .catch(() => false)
        .then(setKnown),
    4000,
    dismissed === false && known !== true,
  );

  if (dismissed !== false || known !== false) return null;
  const dismiss = () => {
    setDismissed(true);
    invoke("set_setting", { key: "extension_cta_dismissed", value: "true" }).catch(() => {});
  };
  return (
    <div className="card extension-cta" data-testid="extension-cta">
      <div className="card-head">
        <span className="brand-mark">⬡</span> <b>Install the Zomet extension</b>{" "}
        <span className="badge">for browser platforms</span>
      </div>
      <p className="card-text">
        Instagram, LinkedIn, Slack, X, Tinder and Pelu read through a Chrome extension — install it once, then
        connect each below. iMessage, WhatsApp and Contacts don't need it.
      </p>
      <div className="buttons">
        <button className="button accent" onClick={() => openUrl(EXTENSION_STORE_URL).catch((f) => console.warn(f))}>
          Get the extension ↗
        </button>
        <button className="link-button" onClick={() => setDevSteps(!devSteps)}>
          {devSteps ? "hide dev steps" : "or load unpacked (dev)"}
        </button>
      </div>
      {devSteps && (
        <ol className="steps">
          <li>
            Open{" "}
            <button className="link-button" onClick={() => invoke("open_chrome_extensions").catch(() => {})}>
              chrome://extensions ↗
            </button>
          </li>
          <li>Turn on <b>Developer mode</b> (top-right toggle)</li>
          <li>Click <b>Load unpacked</b> and select Zomet's <code>apps/extension/.output/chrome-mv3</code> folder</li>
          <li>The popup should show <b>Paired with Zomet desktop</b> — this step then disappears</li>
        </ol>
      )}
      <button className="link-button dim" onClick={dismiss}>I only use iMessage / WhatsApp — hide this</button>
    </div>
  );
}
