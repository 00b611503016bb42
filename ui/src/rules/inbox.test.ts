import { describe, expect, it } from "vitest";
import { normaliseDocument } from "./document";
import { emptyInbox, inboxEntries, inboxLists, recipientNames, shownNote } from "./inbox";

const them = [{ id: "u", name: "Them" }];
const fromThem = [{ senderId: "u", text: "?" }];
const fromMe = [{ senderId: "me", text: "ok" }];
const doc = normaliseDocument({
  platforms: {
    slack: {
      conversations: [
        { conversationId: "s-old", participants: them, messages: fromThem, lastActivityAt: "2026-01-01T08:00:00Z", unreadCount: 2 },
        { conversationId: "s-none", participants: [], messages: fromThem, lastActivityAt: "2026-01-05T00:00:00Z" },
        { conversationId: "s-self", participants: [{ id: "me", name: "zed" }], lastActivityAt: "2026-01-05T00:00:00Z" },
        { conversationId: "s-excl", participants: them, status: "excluded", lastActivityAt: "2026-01-04T00:00:00Z" },
      ],
    },
    whatsapp: {
      conversations: [
        { conversationId: "w-new", participants: them, messages: fromThem, lastActivityAt: "2026-01-03T00:00:00Z" },
        { conversationId: "w-read", participants: them, messages: fromThem, status: "read", lastActivityAt: "2026-01-02T00:00:00Z" },
        { conversationId: "w-mine", participants: them, messages: fromMe, lastActivityAt: "2026-01-02T12:00:00Z" },
        { conversationId: "w-notime", participants: them, messages: fromThem },
        { conversationId: "w-done", participants: them, messages: fromThem, status: "done", lastActivityAt: "2026-01-01T00:00:00Z" },
        { conversationId: "w-snoozed", participants: them, messages: fromThem, status: "snoozed", lastActivityAt: "2026-01-01T00:00:00Z" },
        { participants: them },
      ],
    },
    email: { conversations: [{ conversationId: "e-excl", participants: them, status: "excluded" }] },
  },
});

const ids = (entries: { conversation: { conversationId: string } }[]) => entries.map((e) => e.conversation.conversationId);

describe("inbox lists", () => {
  const entries = inboxEntries(doc, "Zed");

  it("leaves out conversations without participants or with the user alone, and splits off the excluded", () => {
    expect(ids(entries.active).sort()).toEqual(["s-old", "w-done", "w-mine", "w-new", "w-notime", "w-read", "w-snoozed"]);
    expect(ids(entries.excluded)).toEqual(["s-excl", "e-excl"]);
    expect(entries.chips).toEqual(["slack", "whatsapp"]);
  });

  it("orders by activity, a missing time last, and keeps read conversations out of needs reply only", () => {
    const lists = inboxLists(entries.active, new Set());
    expect(ids(lists.byActivity)).toEqual(["w-new", "w-mine", "w-read", "s-old", "w-done", "w-snoozed", "w-notime"]);
    expect(ids(lists.needsReply)).toEqual(["s-old", "w-new", "w-notime"]);
  });

  it("says 'your turn' only where the user has not settled the conversation: the rows of needs reply", () => {
    const turns = Object.fromEntries(entries.active.map((e) => [e.conversation.conversationId, e.yourTurn]));
    expect(turns).toEqual({
      "s-old": true,
      "w-new": true,
      "w-notime": true,
      "w-mine": false,
      "w-read": false,
      "w-done": false,
      "w-snoozed": false,
    });
  });

  it("limits both lists to the chosen platforms, and a platform without conversations shows none", () => {
    expect(ids(inboxLists(entries.active, new Set(["slack"])).byActivity)).toEqual(["s-old"]);
    expect(inboxLists(entries.active, new Set(["email"])).byActivity).toEqual([]);
  });

  it("keys rows by platform and conversation id", () => {
    expect(entries.active.find((e) => e.conversation.conversationId === "s-old")?.key).toBe("slack-s-old");
  });

  it("names a draft's recipient as the Inbox names the conversation, excluded ones too, and no other", () => {
    const name = recipientNames(entries);
    expect([name("slack", "s-old"), name("email", "e-excl"), name("whatsapp", "s-old"), name("slack", "s-none")]).toEqual([
      "Them",
      "Them",
      null,
      null,
    ]);
  });

  it.each<[number | null, string | null]>([
    [null, null],
    [11, null],
    [10, null],
    [12, "Showing the newest 11 of 12 conversations — “Needs reply” and “Excluded” count only these."],
    [10_000, "Showing the newest 11 of 10,000 conversations — “Needs reply” and “Excluded” count only these."],
  ])("with %j conversations in the store, says %j", (total, note) => {
    // The document holds 11 conversations, those the Inbox leaves out among them.
    expect(shownNote(doc, total)).toBe(note);
  });

  it("hides nothing as self-only without an own name", () => {
    expect(ids(inboxEntries(doc, "").active)).toContain("s-self");
  });
});

describe("an Inbox without conversations", () => {
  it.each([
    // live sources, Messages on, waiting for access, shows
    [false, false, null, "onboarding"],
    [true, false, null, "empty-state"],
    [false, true, null, "asking"],
    [false, true, true, "onboarding"],
    [false, true, false, "empty-state"],
    [true, true, true, "onboarding"],
    [true, true, null, "asking"],
    [true, true, false, "empty-state"],
    [false, false, false, "onboarding"],
  ] as const)("live %s, Messages %s, waiting %s: %s", (live, messages, waiting, shows) => {
    expect(emptyInbox(live, messages, waiting)).toBe(shows);
  });
});
