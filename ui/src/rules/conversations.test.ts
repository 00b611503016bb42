import { describe, expect, it } from "vitest";
import {
  conversationTitle,
  idsMatch,
  isFromMe,
  isOpaqueName,
  isYourTurn,
  messageText,
  previewLines,
  reactionsSummary,
  selfContext,
  type SelfContext,
} from "./conversations";
import { normaliseDocument, type Conversation, type Message } from "./document";

const self = (ownName = "", extra: Partial<SelfContext> = {}): SelfContext => ({
  ownName,
  names: new Set(ownName ? [ownName] : []),
  ...extra,
});
const conv = (fields: Partial<Conversation>): Conversation => ({
  conversationId: "c1",
  platform: "slack",
  ...fields,
});

describe("opaque names", () => {
  it.each([
    [undefined, true],
    ["", true],
    ["1234567", false],
    ["12345678", true],
    ["123456789012", true],
    ["+12345678", false],
    ["1234 5678", false],
    ["9876@lid", true],
    ["4915112345678@s.whatsapp.net", true],
    ["Anna", false],
    [42, true],
  ])("%j is opaque: %s", (name, opaque) => {
    expect(isOpaqueName(name)).toBe(opaque);
  });
});

describe("conversation titles", () => {
  it.each<[string, Partial<Conversation>, SelfContext, string]>([
    ["a group's own name", { conversationType: "group_dm", name: "Climbing", participants: [{ name: "Anna" }, { name: "Bob" }] }, self(), "Climbing"],
    ["a channel's subject when its name is opaque", { conversationType: "channel", name: "123456789", subject: "Launch" }, self(), "Launch"],
    ["a group with an opaque name and subject falls back to a participant", { conversationType: "group_dm", name: "12345678901", participants: [{ id: "a", name: "Anna" }, { id: "b", name: "Bob" }] }, self(), "Anna"],
    ["the first participant who is not me", { participants: [{ id: "me", name: "Me" }, { id: "u2", name: "Carl" }] }, self(), "Carl"],
    ["not the one with my own name", { participants: [{ id: "u1", name: "Dana" }, { id: "u2", name: "Eve" }] }, self("Dana"), "Eve"],
    ["not the Slack self id", { participants: [{ id: "U1", name: "Dana" }, { id: "U2", name: "Eve" }] }, self("", { selfId: "U1" }), "Eve"],
    ["the first participant when all are me", { participants: [{ id: "me", name: "Frank" }, { id: "you", name: "Gus" }] }, self(), "Frank"],
    ["the conversation id when nothing names it", { participants: [{ id: "p1" }] }, self(), "c1"],
    ["nothing at all", {}, self(), "c1"],
    ["an mpdm name", { participants: [{ name: "mpdm-anna--bob--carl-2" }] }, self(), "Anna, Bob, Carl"],
    ["a DM through the Slack users", { participants: [{ name: "DM U42" }] }, self("", { slackUsers: { U42: "Hana" } }), "Hana"],
    ["a DM without a known user", { participants: [{ name: "DM U43" }] }, self("", { slackUsers: { U42: "Hana" } }), "DM U43"],
    ["a DM without a users map", { participants: [{ name: "DM U42" }] }, self(), "DM U42"],
  ])("%s", (_, fields, context, title) => {
    expect(conversationTitle(conv(fields), context)).toBe(title);
  });

  it.each([
    ["eight digits", "49151234"],
    ["a lid", "1234@lid"],
    ["a personal account id", "49151234567@s.whatsapp.net"],
  ])("an opaque WhatsApp participant (%s) is titled after the first readable incoming sender", (_, name) => {
    const c = conv({
      platform: "whatsapp",
      participants: [{ id: "x", name }],
      messages: [
        { senderName: "Ivy", isFromMe: true },
        { senderName: "49151234567" },
        { senderName: "Jon Smith" },
        { senderName: "Kim" },
      ],
    });
    expect(conversationTitle(c, self())).toBe("Jon Smith");
  });

  it("keeps an opaque WhatsApp candidate when no sender is readable", () => {
    const c = conv({ platform: "whatsapp", participants: [{ name: "12345678" }], messages: [{ senderName: "" }] });
    expect(conversationTitle(c, self())).toBe("12345678");
  });
});

describe("from me and whose turn", () => {
  const participants = [{ id: "slack:U1", name: "Anna" }, { id: "U2", name: "Bob" }];
  it.each<[string, Message, SelfContext, boolean]>([
    ["isFromMe true", { senderId: "U1", isFromMe: true }, self(), true],
    ["sender id me", { senderId: "me" }, self(), true],
    ["the Slack self id", { senderId: "U9" }, self("", { selfId: "U9" }), true],
    ["my own display name", { senderName: "Zed", senderId: "U1" }, self("Zed"), true],
    ["a name from the self-name set", { senderName: "Zeddy", senderId: "U1" }, self("", { names: new Set(["Zeddy"]) }), true],
    ["an id matching after a colon", { senderId: "U1" }, self(), false],
    ["a participant matching after a colon", { senderId: "whatsapp:U2" }, self(), false],
    ["an id no participant has", { senderId: "U77" }, self(), true],
    ["an id no participant has, flagged not mine", { senderId: "U77", isFromMe: false }, self(), false],
    ["no sender id", { senderName: "Anna" }, self(), false],
  ])("%s", (_, message, context, mine) => {
    expect(isFromMe(message, conv({ participants }), context)).toBe(mine);
  });

  it("an unlisted sender counts as me, even with no participants listed it does not", () => {
    expect(isFromMe({ senderId: "U77" }, conv({ participants: [] }), self())).toBe(false);
  });

  it.each<[string, Partial<Conversation>, boolean]>([
    ["their last message", { messages: [{ senderId: "me" }, { senderId: "U2" }] }, true],
    ["my last message", { messages: [{ senderId: "U2" }, { senderId: "me" }] }, false],
    ["an unlisted id last", { messages: [{ senderId: "U2" }, { senderId: "ghost" }] }, false],
    ["an unlisted id last, flagged not mine", { messages: [{ senderId: "me" }, { senderId: "ghost", isFromMe: false }] }, true],
    ["only a last message from them", { lastMessage: { senderId: "U2", text: "hi" } }, true],
    ["no messages at all", {}, false],
  ])("%s: your turn %s", (_, fields, turn) => {
    expect(isYourTurn(conv({ participants, ...fields }), self())).toBe(turn);
  });

  it("gathers the self-name set from my messages across the document", () => {
    const doc = normaliseDocument({
      platforms: {
        whatsapp: { conversations: [{ conversationId: "w", messages: [{ isFromMe: true, senderName: "Zed Z" }, { isFromMe: true, senderName: "49151234567" }] }] },
        slack: { conversations: [], meta: { selfId: "U9", users: { U1: "Anna" } } },
      },
    });
    const context = selfContext(doc, "Zed");
    expect([...context.names].sort()).toEqual(["Zed", "Zed Z"]);
    expect(context.selfId).toBe("U9");
    expect(context.slackUsers).toEqual({ U1: "Anna" });
  });

  it.each([
    ["a", "a", true],
    ["imessage:+49151", "+49151", true],
    ["+49151", "imessage:+49151", true],
    ["x+49151", "+49151", false],
  ])("%s and %s match: %s", (a, b, match) => {
    expect(idsMatch(a, b)).toBe(match);
  });
});

describe("message text and reactions", () => {
  it.each<[string, Message, string]>([
    ["deleted", { text: "hi", deletedAt: "2026-01-01T00:00:00Z" }, "🚫 message deleted"],
    ["plain", { text: "hello" }, "hello"],
    ["edited", { text: "hello", editedAt: "2026-01-01T00:00:00Z" }, "hello (edited)"],
    ["blank with a photo", { text: "  ", attachments: [{ type: "image" }] }, "📷 Photo"],
    ["video", { attachments: [{ type: "video" }, { type: "image" }] }, "🎥 Video"],
    ["voice", { attachments: [{ type: "voice" }] }, "🎤 Voice message"],
    ["audio", { attachments: [{ type: "audio" }] }, "🎤 Voice message"],
    ["sticker", { attachments: [{ type: "sticker" }] }, "🙂 Sticker"],
    ["named link", { attachments: [{ type: "link", name: "example.org" }] }, "🔗 example.org"],
    ["link", { attachments: [{ type: "link" }] }, "🔗 Link"],
    ["file", { attachments: [{ type: "file", name: "cv.pdf" }] }, "📎 cv.pdf"],
    ["unnamed file", { attachments: [{ type: "file" }] }, "📎 Attachment"],
    ["nothing", {}, "—"],
  ])("%s", (_, message, shown) => {
    expect(messageText(message)).toBe(shown);
  });

  it.each<[Message, string]>([
    [{}, ""],
    [{ reactions: [] }, ""],
    [{ reactions: [{ emoji: "👍" }] }, "👍 1"],
    [{ reactions: [{ emoji: "👍" }, { emoji: "❤️" }, { emoji: "👍" }] }, "👍❤️ 3"],
    [{ reactions: [{ emoji: "1" }, { emoji: "2" }, { emoji: "3" }, { emoji: "4" }, { emoji: "1" }] }, "123 5"],
  ])("reactions %j read %j", (message, summary) => {
    expect(reactionsSummary(message)).toBe(summary);
  });
});

describe("preview", () => {
  it("marks sides, replies, group senders, deletions, mentions and reactions", () => {
    const c = conv({
      platform: "whatsapp",
      participants: [{ id: "4915111111111@lid", name: "Anna Berg" }, { id: "b", name: "Bob" }],
      messages: [
        { senderId: "b", senderName: "Bob", text: "first, not in the tail" },
        { senderId: "b", senderName: "Bob Stone", text: "ask @4915111111111 and @49999999999", replyTo: { messageId: "m0" } },
        { senderId: "me", senderName: "Zed", text: "on it", reactions: [{ emoji: "👍" }] },
        { senderId: "b", deletedAt: "2026-01-01T00:00:00Z" },
      ],
    });
    expect(previewLines(c, self())).toEqual([
      { fromMe: false, text: "↩ Bob: ask @Anna Berg and @49999999999", deleted: false, reactions: "" },
      { fromMe: true, text: "on it", deleted: false, reactions: "👍 1" },
      { fromMe: false, text: "🚫 message deleted", deleted: true, reactions: "" },
    ]);
  });

  it("names no sender with one participant, and shows nothing without a tail", () => {
    const one = conv({ participants: [{ id: "b" }], lastMessage: { senderId: "b", senderName: "Bob", text: "yo" } });
    expect(previewLines(one, self()).map((l) => l.text)).toEqual(["yo"]);
    expect(previewLines(conv({ participants: [{ id: "b" }] }), self())).toEqual([]);
  });
});
