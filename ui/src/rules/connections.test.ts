import { describe, expect, it } from "vitest";
import {
  activityLine, alsoIn, browserProfiles, CATALOGUE, entryState, fetchablePlatforms, groups, labelSaveUpdate, listedConnections,
  liveConnections, methodBadge, profileName, readConnections, readInstances, removalToast, safeProfileId, slackHint,
  sortedByKind, tagChoiceUpdate, type RootState,
} from "./connections";

const idle: RootState = { imessageEnabled: false, emailEnabled: false, phase: { name: "idle" } };
const conn = (fields: Record<string, unknown>) =>
  readConnections([{ id: "c", platform: "slack", status: "active", method: "extension", conversationCount: 0, sources: [], ...fields }])[0];
const src = (chromeProfileId: string | null, isPrimary = false) => ({ chromeProfileId, isPrimary });
const entry = (id: string) => CATALOGUE.find((e) => e.id === id)!;
const stateOf = (
  id: string,
  list: ReturnType<typeof conn>[],
  root: Partial<RootState> = {},
  messagesWait: string | null = null,
  machine = "computer",
) => entryState(entry(id), liveConnections(list), { ...idle, ...root }, machine, messagesWait);

describe("catalogue state", () => {
  it.each([
    ["extension: none", "slack", [], {}, "available", "via the Zomet extension"],
    ["needs_session wins over active", "instagram", [conn({ platform: "instagram", conversationCount: 3 }), conn({ platform: "instagram", status: "needs_session" })], {}, "needs_session", "3 conversations · reconnect in Chrome"],
    ["needs_session without conversations", "instagram", [conn({ platform: "instagram", status: "needs_session" })], {}, "needs_session", "reconnect in Chrome"],
    ["active with 0 still counts", "linkedin", [conn({ platform: "linkedin" })], {}, "active", "0 conversations"],
    ["workspace count when more than one has sources", "slack", [conn({ conversationCount: 2, sources: [src("A")] }), conn({ id: "d", conversationCount: 1, sources: [src("B")] })], {}, "active", "3 conversations · 2 workspaces"],
    ["one workspace shows no count", "slack", [conn({ sources: [src("A")] }), conn({ id: "d", status: "pending" })], {}, "active", "0 conversations"],
    ["pending", "tinder", [conn({ platform: "tinder", status: "pending" })], {}, "pending", "waiting for first fetch"],
    ["disconnected is not live", "tinder", [conn({ platform: "tinder", status: "disconnected" })], {}, "available", "via the Zomet extension"],
    ["gmail through the setting", "email", [], { emailEnabled: true }, "active", "connected"],
    ["gmail through an active connection", "email", [conn({ platform: "email", method: "local", conversationCount: 4 })], {}, "active", "4 conversations"],
    ["gmail otherwise", "email", [conn({ platform: "email", method: "local", status: "pending" })], {}, "available", "via the gog CLI"],
    ["imessage", "imessage", [], { imessageEnabled: true }, "active", "connected"],
    ["imessage off", "imessage", [], {}, "available", "on this computer"],
    ["x without an active connection", "x", [conn({ platform: "x", status: "pending" })], {}, "available", "via the X API"],
    ["x active", "x", [conn({ platform: "x", method: "api", conversationCount: 1 })], {}, "active", "1 conversations"],
    ["whatsapp syncing beats linked", "whatsapp", [conn({ platform: "whatsapp", method: "local", sources: [src(null)] })], { phase: { name: "syncing" } }, "active", "syncing recent messages…"],
    ["whatsapp linked by its local source", "whatsapp", [conn({ platform: "whatsapp", method: "local", sources: [src(null)], conversationCount: 5 })], {}, "active", "5 conversations"],
    ["whatsapp qr", "whatsapp", [], { phase: { name: "qr", qr: "x" } }, "linking", "scan the QR code"],
    ["whatsapp relink", "whatsapp", [], { phase: { name: "relink" } }, "relink", "device unlinked"],
  ])("%s", (_name, id, list, root, kind, text) => {
    expect(stateOf(id, list as ReturnType<typeof conn>[], root as Partial<RootState>)).toMatchObject({ kind, text });
  });

  it.each<[string | null, string, string]>([
    [null, "active", "3 conversations"],
    ["waiting for the Messages database", "waiting", "waiting for the Messages database"],
    ["waiting for Full Disk Access", "waiting", "waiting for Full Disk Access"],
  ])("iMessage turned on, waiting for %j, is %s: %s", (wait, kind, text) => {
    const messages = conn({ platform: "imessage", method: "local", conversationCount: 3 });
    expect(stateOf("imessage", [messages], { imessageEnabled: true }, wait)).toMatchObject({ kind, text });
  });

  it("counts what it lists: a WhatsApp connection that pairs no more is neither", () => {
    const wa = conn({ id: "wa", platform: "whatsapp", method: "local", status: "pending" });
    const list = liveConnections([
      conn({ id: "browser", sources: [src("A", true)] }),
      conn({ id: "waits", status: "pending" }),
      conn({ id: "local-source", platform: "linkedin", sources: [src("local", true)] }),
      wa,
    ]);
    const entries = (root: Partial<RootState>) =>
      CATALOGUE.map((e) => ({ entry: e, state: entryState(e, list, { ...idle, ...root }, "computer", null) }));
    expect(listedConnections(list, entries({})).map((c) => c.id)).toEqual(["browser", "waits"]);
    expect(listedConnections(list, entries({ phase: { name: "qr", qr: "x" } })).map((c) => c.id)).toEqual(["browser", "waits", "wa"]);
  });

  it("sorts by kind and keeps catalogue order within a kind", () => {
    const kinds = ["available", "active", "pending", "relink", "active", "needs_session"] as const;
    const sorted = sortedByKind(kinds.map((kind, i) => ({ i, state: { kind, text: "", count: 0 } })));
    expect(sorted.map((e) => e.i)).toEqual([1, 4, 3, 5, 2, 0]);
  });
});

describe("groups and profiles", () => {
  const list = [
    conn({ id: "sourced", sources: [src("Profile 1", false), src("B", true)] }),
    conn({ id: "reconnect-ext", externalId: "T1" }),
    conn({ id: "reconnect-session", status: "needs_session" }),
    conn({ id: "pending" , status: "pending" }),
    conn({ id: "wa", platform: "whatsapp", method: "local", status: "needs_session" }),
    conn({ id: "im", platform: "imessage", method: "local", sources: [src("Profile1", true)] }),
    conn({ id: "im-first-sync-failed", platform: "imessage", method: "local", status: "pending" }),
    conn({ id: "gmail-pending", platform: "email", method: "local", status: "pending" }),
  ];
  it("puts each connection in its group; WhatsApp and local connections without sources in none", () => {
    const g = groups(liveConnections(list));
    expect(g.sourced.map((c) => c.id)).toEqual(["sourced", "im"]);
    expect(g.reconnect.map((c) => c.id)).toEqual(["reconnect-ext", "reconnect-session"]);
    expect(g.pending.map((c) => c.id)).toEqual(["pending"]);
  });
  it("lists a profile once whichever form of its id is used, instances first", () => {
    const instances = readInstances([{ profileId: "Profile1", online: true }, { profileId: "" }, { nope: 1 }]);
    const profiles = browserProfiles(instances, groups(list).sourced);
    expect(profiles.map((p) => [p.key, p.instance !== null])).toEqual([["Profile1", true], ["B", false]]);
    expect(fetchablePlatforms(groups(list).sourced, "Profile1")).toEqual([]);
    expect(fetchablePlatforms(groups(list).sourced, "B")).toEqual(["slack"]);
  });
  it.each([["Profile 1", "Profile1"], ["Default", "Default"], ["a/b..c", "abc"], ["", "default"], ["!!", "default"], ["Prófil 2", "Prófil2"]])(
    "safe form of %j is %j",
    (id, safe) => expect(safeProfileId(id)).toBe(safe),
  );
});

describe("Slack hint", () => {
  const hinted = conn({ workspaceHint: "Acme", externalId: "T9" });
  const instance = (fields: Record<string, unknown>) => readInstances([{ profileId: "P", profileName: "Work", online: true, ...fields }])[0];
  it.each([
    ["no instance reports workspaces", [instance({ slackWorkspaces: [] })], null],
    ["a non-list slackWorkspaces counts as none", [instance({ slackWorkspaces: { domain: "acme" } })], null],
    ["matched by domain, online", [instance({ slackWorkspaces: [{ domain: "acme" }] })], { tone: "accent", text: "signed in on Work — Fetch to bind it" }],
    ["matched by team, offline", [instance({ online: false, slackWorkspaces: [{ domain: "x", teamId: "T9" }] })], { tone: "accent", text: "signed in on Work (offline)" }],
    [
      "no match lists at most four domains",
      [instance({ slackWorkspaces: [{ domain: "a" }, { domain: "b" }, "junk", { domain: "c" }] }), instance({ profileId: "Q", profileName: null, slackWorkspaces: [{ domain: "a" }, { domain: "d" }, { domain: "e" }] })],
      { tone: "amber", text: "not signed into “Acme” in Work, Q — signed into a, b, c, d" },
    ],
    ["no domains at all", [instance({ slackWorkspaces: [{ teamId: "T1" }] })], { tone: "amber", text: "not signed into “Acme” in Work" }],
  ])("%s", (_name, instances, hint) => expect(slackHint(hinted, instances)).toEqual(hint));
  it("is only for Slack with a hint", () => {
    const instances = readInstances([{ profileId: "P", slackWorkspaces: [{ domain: "acme" }] }]);
    expect(slackHint(conn({}), instances)).toBeNull();
    expect(slackHint(conn({ platform: "linkedin", workspaceHint: "acme" }), instances)).toBeNull();
  });
});

describe("texts", () => {
  it.each([
    [{ connectionsRemoved: 1, conversationsRemoved: 1 }, "Removed browser · deleted 1 connection + 1 conversation"],
    [{ connectionsRemoved: 2, conversationsRemoved: 0 }, "Removed browser · deleted 2 connections + 0 conversations"],
    [{}, "Removed browser · deleted 0 connections + 0 conversations"],
  ])("removal toast of %j", (r, text) => expect(removalToast(r)).toBe(text));

  const at = (ms: number) => `t${ms}`;
  it.each([
    [{ ts: 5, action: "fetch:done", platform: "slack", count: 3 }, { time: "t5", action: "fetch:done", tone: "accent", rest: "slack · 3 msgs" }],
    [{ ts: "1970-01-01T00:00:00.007Z", action: "ingest", merged: false, note: "x" }, { time: "t7", tone: "dim", rest: "· not merged · x" }],
    [{ ts: { nested: 1 }, action: "fetch:done", error: "boom" }, { time: "", tone: "error", rest: "· boom" }],
    [{ ts: "not a time", action: 4 }, { time: "", action: "", tone: "dim", rest: "" }],
  ])("activity line of %j", (value, line) => expect(activityLine(value, at)).toMatchObject(line));
  it("ignores an entry that is not an object", () => expect(activityLine("x", at)).toBeNull());
});

// Each text that describes this machine, for the name the back end gives it: on macOS the texts
// it has always had, elsewhere the same with the machine's own name.
describe("texts that name this machine", () => {
  const machines = [
    ["Mac", "this Mac"],
    ["computer", "this computer"],
  ];
  const instances = readInstances([{ profileId: "Profile 1", profileName: "Work" }]);
  it.each(machines)("available local entries are on it (%s)", (machine, here) => {
    expect(stateOf("imessage", [], {}, null, machine)).toMatchObject({ kind: "available", text: `on ${here}` });
    expect(stateOf("whatsapp", [], {}, null, machine)).toMatchObject({ kind: "available", text: `on ${here}` });
    expect(methodBadge("local", machine)).toEqual({ text: "local", hint: `on ${here}` });
  });
  it.each(machines)("the catalogue's blurbs of local reading name it (%s)", (machine, here) => {
    expect(entry("whatsapp").blurb(machine)).toBe(`Links ${here} as a WhatsApp companion device — nothing leaves the machine.`);
    expect(entry("imessage").blurb(machine)).toBe(`Reads Messages directly from ${here}. Asks for Full Disk Access.`);
  });
  it.each(machines)("a source of no browser profile is it (%s)", (machine, here) => {
    expect(profileName(null, instances, machine)).toBe(here);
    expect(profileName("local", instances, machine)).toBe(here);
    expect(profileName("Profile1", instances, machine)).toBe("Work");
    expect(profileName("Other", instances, machine)).toBe("Other");
    const c = conn({ sources: [src("Profile 1", true), src("local"), src(null)] });
    expect(alsoIn(c, instances, machine)).toBe(`also in ${here}`);
  });
  it("keeps the other texts whatever it is called", () => {
    for (const [machine] of machines) {
      expect(methodBadge("extension", machine)).toEqual({ text: "extension", hint: "browser session" });
      expect(methodBadge("api", machine)).toEqual({ text: "API", hint: "official X API or a relay service" });
      expect(entry("slack").blurb(machine)).toBe("One Slack workspace's DMs and channels, read through the extension.");
      expect(stateOf("email", [], {}, null, machine).text).toBe("via the gog CLI");
    }
  });
});

describe("label and tag writes", () => {
  it.each([
    // stored label, stored tag, field text, update sent
    [null, null, "Work Slack", { label: "Work Slack", category: null }],
    [null, null, "   ", null],
    [null, "work", " Work Slack ", { label: "Work Slack", category: null }],
    ["Work", null, "Work ", null],
    ["Work", "work", "", { label: "", category: null }],
    ["", null, "", null],
  ])("saving the label over %j, tag %j, with %j sends %j", (label, category, text, update) => {
    expect(labelSaveUpdate(conn({ label, category }), text)).toEqual(update);
  });

  it.each([
    // stored label, stored tag, field text, tag chosen, update sent
    [null, null, "", "work", { label: null, category: "work" }],
    [null, "work", "", "work", { label: null, category: "" }],
    [null, "work", "", "personal", { label: null, category: "personal" }],
    ["Home", null, "Home", "personal", { label: null, category: "personal" }],
    ["Home", "work", "Away", "work", { label: "Away", category: "" }],
    ["Home", null, " ", "work", { label: "", category: "work" }],
    [null, "", "", "work", { label: null, category: "work" }],
  ])("label %j, tag %j, field %j, choosing %s sends %j", (label, category, text, tag, update) => {
    expect(tagChoiceUpdate(conn({ label, category }), text, tag)).toEqual(update);
  });
});
