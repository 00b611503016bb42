// Full Disk Access: asked when the panel shows and again whenever the window gains focus, so
// coming back from System Settings updates it. Nothing shows until the first answer.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";

type Access = "unknown" | "granted" | "denied";

export function FullDiskAccessPanel({ onAnswer }: { onAnswer?: (granted: boolean) => void }) {
  const [access, setAccess] = useState<Access>("unknown");
  const [opening, setOpening] = useState(false);
  const answered = useRef(onAnswer);
  answered.current = onAnswer;

  const ask = useCallback(() => {
    invoke<{ granted?: unknown }>("full_disk_access_status")
      .then((reply) => reply?.granted === true)
      .catch(() => false)
      .then((granted) => {
        setAccess(granted ? "granted" : "denied");
        answered.current?.(granted);
      });
  }, []);

  useEffect(() => {
    ask();
    window.addEventListener("focus", ask);
    return () => window.removeEventListener("focus", ask);
  }, [ask]);

  const openSettings = () => {
    setOpening(true);
    invoke("open_fda_settings")
      .catch((failure) => console.warn("opening the settings failed", failure))
      .finally(() => setTimeout(() => setOpening(false), 1500));
  };

  if (access === "unknown") return null;
  if (access === "granted")
    return (
      <div className="fda granted" data-testid="fda-panel">
        <span className="dot" /> Full Disk Access granted
      </div>
    );
  return (
    <div className="fda" data-testid="fda-panel">
      <div className="fda-title">Grant Full Disk Access</div>
      <div className="fda-text">Powers iMessage &amp; Contacts. macOS won't pop a prompt for this — grant it by hand:</div>
      <ol className="steps">
        <li>Open <b>Settings → Privacy &amp; Security → Full Disk Access</b></li>
        <li>Switch <b>zomet-desktop</b> on (it's already listed; add it with <b>+</b> from Applications if not)</li>
        <li>Click <b>Restart Zomet</b> — a grant only takes effect on launch</li>
      </ol>
      <div className="buttons">
        <button className="button" onClick={openSettings} disabled={opening}>
          {opening ? "Opening…" : "Open Settings ↗"}
        </button>
        <button className="button" onClick={() => invoke("restart_app").catch((f) => console.warn("restart failed", f))}>
          ↻ Restart Zomet
        </button>
      </div>
    </div>
  );
}
