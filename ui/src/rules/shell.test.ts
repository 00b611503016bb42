import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { footerLink, nextPhase, statusText, TABS, ToastLine, type WhatsAppPhase } from "./shell";

describe("status text", () => {
  const now = Date.parse("2026-01-01T12:00:00Z");
  it.each([
    [null, true, "syncing…"],
    [null, false, "—"],
    [now - 59_000, false, "updated just now"],
    [now - 60_000, true, "updated 1m ago"],
    [now - 59 * 60_000, false, "updated 59m ago"],
    [now - 3_600_000, false, "updated 1h ago"],
    [now - 24 * 3_600_000, false, "updated 1d ago"],
  ])("loaded at %s, loading %s gives %s", (loadedAt, loading, text) => {
    expect(statusText(loadedAt, loading, now)).toBe(text);
  });
});

describe("tab switching", () => {
  it("offers the five tabs in order with their labels", () => {
    expect(TABS.map((t) => `${t.id}:${t.label}`)).toEqual([
      "inbox:Inbox",
      "notifications:Stream",
      "people:People",
      "connections:Connections",
      "settings:Settings",
    ]);
  });
  it("links the Inbox to Connections and every other tab back to the Inbox", () => {
    expect(footerLink("inbox")).toEqual({ text: "View connections →", target: "connections" });
    for (const tab of ["notifications", "people", "connections", "settings"] as const)
      expect(footerLink(tab)).toEqual({ text: "Back to inbox →", target: "inbox" });
  });
});

describe("whatsapp pairing phase", () => {
  const phase = (name: string): WhatsAppPhase => ({ name }) as WhatsAppPhase;
  it.each([
    ["idle", { type: "qr", data: { qr: "CODE" } }, { name: "qr", qr: "CODE" }, false],
    ["qr", { type: "ready", data: {} }, { name: "syncing" }, true],
    ["syncing", { type: "ready" }, { name: "syncing" }, true],
    ["open", { type: "relink_required" }, { name: "relink" }, false],
    ["connecting", { type: "connection", data: { state: "open" } }, { name: "open" }, false],
    ["syncing", { type: "connection", data: { state: "open" } }, { name: "syncing" }, false],
    ["idle", { type: "connection", data: { state: "connecting" } }, { name: "connecting" }, false],
    ["syncing", { type: "connection", data: { state: "connecting" } }, { name: "syncing" }, false],
    ["open", { type: "connection", data: { state: "connecting" } }, { name: "open" }, false],
    ["open", { type: "stopped" }, { name: "open" }, false],
  ])("%s + %j", (from, frame, to, timer) => {
    expect(nextPhase(phase(from), frame)).toEqual({ phase: to, startSyncTimer: timer });
  });
});

describe("toast line", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("replaces the toast showing, and the first toast's timer clears the second", () => {
    const seen: Array<string | null> = [];
    const toasts = new ToastLine((text) => seen.push(text));
    toasts.show("Marked read", 2000);
    vi.advanceTimersByTime(1000);
    toasts.show("Cleared from Inbox", 2500);
    expect(toasts.current()).toBe("Cleared from Inbox");
    vi.advanceTimersByTime(1000);
    expect(toasts.current()).toBeNull();
    vi.advanceTimersByTime(2000);
    expect(seen).toEqual(["Marked read", "Cleared from Inbox", null, null]);
  });

  it("stops its timers when disposed", () => {
    const toasts = new ToastLine(() => {});
    toasts.show("Marked read", 2000);
    toasts.dispose();
    vi.advanceTimersByTime(5000);
    expect(toasts.current()).toBe("Marked read");
  });
});
