// The extension's live activity log, newest first, read every 2.5 s while the panel is open.
import { useState } from "react";
import { invoke } from "../bridge";
import { usePoll } from "../hooks/usePoll";
import { activityLine } from "../rules/connections";

const timeOfDay = (ms: number) => new Date(ms).toLocaleTimeString();

export function ActivityPanel() {
  const [open, setOpen] = useState(true);
  const [entries, setEntries] = useState<unknown[]>([]);
  usePoll(
    () => invoke("recent_activity", { limit: 30 }).then((value) => setEntries(Array.isArray(value) ? value : [])),
    2500,
    open,
  );
  const lines = entries.map((e) => activityLine(e, timeOfDay)).filter((l) => l !== null);
  return (
    <section className="section" data-testid="activity">
      <button className="link-button" onClick={() => setOpen(!open)}>
        {open ? "▾" : "▸"} Live activity (dev){open ? "" : ` · ${entries.length}`}
      </button>
      {open && (
        <div className="activity-list mono small">
          {lines.length === 0 ? (
            <div className="dim">No activity yet — trigger a fetch or a pull.</div>
          ) : (
            lines.map((line, i) => (
              <div key={i} className="activity-line" data-testid="activity-line">
                <span className="dim">{line.time}</span>{" "}
                <span className={line.tone} data-testid="activity-action">
                  {line.action}
                </span>{" "}
                <span>{line.rest}</span>
              </div>
            ))
          )}
        </div>
      )}
    </section>
  );
}
