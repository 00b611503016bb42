// Pure rules of the interface shell: tabs, the header's status text, the footer's link, the
// WhatsApp pairing phase, and the toast line.
import { shortRelativeTime } from "./time";

export type Tab = "inbox" | "notifications" | "people" | "connections" | "settings";

export const TABS: ReadonlyArray<{ id: Tab; label: string }> = [
  { id: "inbox", label: "Inbox" },
  { id: "notifications", label: "Stream" },
  { id: "people", label: "People" },
  { id: "connections", label: "Connections" },
  { id: "settings", label: "Settings" },
];

// The footer's right-hand link: from the Inbox to Connections, from anywhere else back.
export function footerLink(tab: Tab): { text: string; target: Tab } {
  return tab === "inbox"
    ? { text: "View connections →", target: "connections" }
    : { text: "Back to inbox →", target: "inbox" };
}

export function statusText(lastLoadedAt: number | null, loading: boolean, now: number): string {
  if (lastLoadedAt !== null) {
    const age = shortRelativeTime(lastLoadedAt, now);
    return age === "just now" ? "updated just now" : `updated ${age} ago`;
  }
  return loading ? "syncing…" : "—";
}

// "idle" carries the error text of a connect that failed, until the next try.
export type WhatsAppPhase =
  | { name: "idle"; error?: string }
  | { name: "connecting" }
  | { name: "qr"; qr: string }
  | { name: "syncing" }
  | { name: "open" }
  | { name: "relink" };

export type PhaseStep = { phase: WhatsAppPhase; startSyncTimer: boolean };

// How a "whatsapp-status" frame moves the pairing phase. "ready" also (re)starts the timer that
// turns a phase still "syncing" into "open".
export function nextPhase(phase: WhatsAppPhase, frame: unknown): PhaseStep {
  const same = { phase, startSyncTimer: false };
  if (typeof frame !== "object" || frame === null) return same;
  const { type, data } = frame as { type?: unknown; data?: unknown };
  const fields = typeof data === "object" && data !== null ? (data as Record<string, unknown>) : {};
  switch (type) {
    case "qr":
      return typeof fields.qr === "string"
        ? { phase: { name: "qr", qr: fields.qr }, startSyncTimer: false }
        : same;
    case "ready":
      return { phase: { name: "syncing" }, startSyncTimer: true };
    case "relink_required":
      return { phase: { name: "relink" }, startSyncTimer: false };
    case "connection":
      if (fields.state === "open" && phase.name !== "syncing")
        return { phase: { name: "open" }, startSyncTimer: false };
      if (fields.state === "connecting" && phase.name !== "open" && phase.name !== "syncing")
        return { phase: { name: "connecting" }, startSyncTimer: false };
      return same;
    default:
      return same;
  }
}

// The one toast line: showing a toast replaces the one showing, and the timer started with each
// toast clears the line when it fires, whichever toast is showing then.
export class ToastLine {
  private text: string | null = null;
  private timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(private readonly changed: (text: string | null) => void) {}

  show(text: string, ms: number): void {
    this.set(text);
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      this.set(null);
    }, ms);
    this.timers.add(timer);
  }

  current(): string | null {
    return this.text;
  }

  dispose(): void {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }

  private set(text: string | null): void {
    this.text = text;
    this.changed(text);
  }
}
