// The Stream tab: the notification-centre records the back end keeps, newest first, filtered
// by where they were delivered, muted apps optionally included, each dismissable as handled.
import { useEffect, useState } from "react";
import { invoke, listen } from "../bridge";
import { useAccess } from "../hooks/useAccess";
import { grantExists, UNKNOWN_ACCESS } from "../rules/access";
import { parseTime, shortRelativeTime } from "../rules/time";

type StoredNotification = {
  id: string;
  bundleId: string;
  appName?: string | null;
  source: string;
  title?: string | null;
  subtitle?: string | null;
  body?: string | null;
  deliveredAt: string;
  muted?: boolean;
};
type SourceFilter = "all" | "mac" | "iphone";
type StreamStatus = { available?: unknown; reason?: unknown };

// The filter chips, each labelled for what the texts call this machine.
const CHIPS: ReadonlyArray<[SourceFilter, (machine: string) => string]> = [
  ["all", () => "All"],
  ["mac", (machine) => `This ${machine}`],
  ["iphone", () => "iPhone"],
];

export function StreamView({ now }: { now: number }) {
  const [records, setRecords] = useState<StoredNotification[]>([]);
  const [loading, setLoading] = useState(true);
  const [filter, setFilter] = useState<SourceFilter>("all");
  const [showMuted, setShowMuted] = useState(false);
  const [status, setStatus] = useState<StreamStatus | null>(null);
  // Whether Full Disk Access is what the stream needs (only where the system has it): the note
  // waits for this answer as well as the status.
  const access = useAccess();
  // A row from this machine is marked with the name the texts give it ("Mac", "Computer").
  const machine = access?.machine ?? UNKNOWN_ACCESS.machine;
  const machineBadge = machine.charAt(0).toUpperCase() + machine.slice(1);

  useEffect(() => {
    let live = true;
    invoke<StreamStatus>("notification_stream_status")
      .then((answer) => live && setStatus(answer))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // One request generation per value of "show muted": an answer that arrives after the view
  // left or after the check box changed belongs to a finished generation and is dropped.
  useEffect(() => {
    let current = true;
    const load = () =>
      invoke<StoredNotification[]>("list_notifications", { limit: 200, includeMuted: showMuted })
        .then((list) => {
          if (current) setRecords(Array.isArray(list) ? list : []);
        })
        .catch((failure) => console.warn("the notification stream did not load", failure))
        .finally(() => {
          if (current) setLoading(false);
        });
    load();
    const unlisten = listen("notifications-updated", () => {
      if (current) load();
    });
    return () => {
      current = false;
      unlisten();
    };
  }, [showMuted]);

  const handled = (id: string) =>
    invoke("mark_notification_handled", { id })
      .then(() => setRecords((list) => list.filter((r) => r.id !== id)))
      .catch((failure) => console.warn("the notification was not marked handled", failure));

  const shown = filter === "all" ? records : records.filter((r) => r.source === filter);
  const unavailable = status !== null && status.available === false;
  return (
    <div className="stream" data-testid="stream">
      <div className="stream-bar">
        <div className="chips">
          {CHIPS.map(([value, label]) => (
            <button
              key={value}
              className={filter === value ? "chip filter-chip chosen" : "chip filter-chip"}
              aria-pressed={filter === value}
              onClick={() => setFilter(value)}
            >
              {label(access?.machine ?? UNKNOWN_ACCESS.machine)}
            </button>
          ))}
        </div>
        <label className="stream-muted small dim">
          <input type="checkbox" checked={showMuted} onChange={(e) => setShowMuted(e.target.checked)} /> show muted
        </label>
      </div>
      {unavailable && access !== null && (
        <div className="stream-unavailable" role="note">
          Notification stream unavailable
          {typeof status.reason === "string" && status.reason !== "" && ` — ${status.reason}`}.
          {grantExists(access) && " Full Disk Access is required."}
        </div>
      )}
      {loading && records.length === 0 ? (
        <div className="loading">Reading the notification stream…</div>
      ) : shown.length === 0 ? (
        // No promise of new notifications while the stream cannot be read.
        <div className="empty dim">
          Nothing in the stream yet.{!unavailable && " New notifications appear here within seconds."}
        </div>
      ) : (
        shown.map((r) => {
          const iphone = r.source === "iphone";
          const detail = [r.subtitle, r.body].filter((t): t is string => typeof t === "string" && t !== "").join(" · ");
          return (
            <div className="stream-row" key={r.id} data-testid="stream-row">
              <div className="row-line">
                <span className={iphone ? "stream-dot iphone" : "stream-dot"} />
                <b className="stream-app">{r.appName || r.bundleId}</b>
                <span className={iphone ? "badge iphone" : "badge"}>{iphone ? "iPhone" : machineBadge}</span>
                {r.muted === true && <span className="badge">muted</span>}
                <span className="row-time">{shortRelativeTime(parseTime(r.deliveredAt), now)}</span>
                <button className="row-button stream-handled" title="Dismiss from the stream" onClick={() => handled(r.id)}>
                  Handled
                </button>
              </div>
              {r.title && <div className="stream-title">{r.title}</div>}
              {detail !== "" && <div className="stream-detail dim">{detail}</div>}
            </div>
          );
        })
      )}
    </div>
  );
}
