// Full Disk Access: asked when the panel shows and again whenever the window gains focus, so
// coming back from System Settings updates it. Nothing shows until the first answer. On a system
// without the grant the panel says what the back end tells instead, and where each database is
// read from with what keeps it from being read; when the back end could not be asked, it offers
// the steps of neither.
import { useState } from "react";
import { invoke } from "../bridge";
import { useAccess } from "../hooks/useAccess";

export function FullDiskAccessPanel({ onAnswer }: { onAnswer?: (granted: boolean) => void }) {
  const access = useAccess(onAnswer && ((a) => onAnswer(a.granted)));
  const [opening, setOpening] = useState(false);

  const openSettings = () => {
    setOpening(true);
    invoke("open_fda_settings")
      .catch((failure) => console.warn("opening the settings failed", failure))
      .finally(() => setTimeout(() => setOpening(false), 1500));
  };

  if (access === null) return null;
  if (!access.known)
    return (
      <div className="fda" data-testid="fda-panel">
        <div className="fda-text">Zomet could not check whether it can read the system's databases.</div>
      </div>
    );
  if (access.places !== null)
    return (
      <div className="fda" data-testid="fda-panel">
        <div className="fda-text">{access.note}</div>
        <ul className="fda-places">
          {access.places.map((p) => (
            <li key={p.name} data-testid="fda-place">
              <b>{p.name}</b> <code>{p.path}</code>{" "}
              {p.problem === null ? <span className="readable">readable</span> : <span className="missing">{p.problem}</span>}
            </li>
          ))}
        </ul>
      </div>
    );
  if (access.granted)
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
