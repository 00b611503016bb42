import { describe, expect, test } from "vitest";
import { bannerState, bareHandle, previewText, readPerson, readSuggestions, readThread, conversationMessages, toggleText } from "./people";

describe("readPerson", () => {
  test("splits platforms and falls back to one preview line from the last conversation", () => {
    const p = readPerson({
      id: "p1",
      displayName: "Anna",
      platforms: "slack, whatsapp",
      lastConversationName: "#general",
      lastMessageText: "  ",
      lastActivityAt: "2026-01-01T00:00:00Z",
    });
    expect(p?.platforms).toEqual(["slack", "whatsapp"]);
    expect(p?.previews).toHaveLength(1);
    expect(p && previewText(p.previews[0])).toBe("#general");
    expect(p?.inContacts).toBe(false);
  });
  test.each([
    [{ contactRecordId: "c1" }, true],
    [{ designation: "contact" }, true],
    [{ designation: "important" }, true],
    [{ designation: "other" }, false],
    [{ contactRecordId: null }, false],
  ])("%j in Contacts: %s", (fields, expected) => {
    expect(readPerson({ id: "p", ...fields })?.inContacts).toBe(expected);
  });
  test("refuses records without an id", () => {
    expect(readPerson({ displayName: "x" })).toBeNull();
    expect(readPerson("p1")).toBeNull();
  });
});

test("a suggestion missing a side is not shown", () => {
  const a = { id: "a", displayName: "A" };
  const b = { id: "b", displayName: "B" };
  expect(readSuggestions([{ id: "s1", a, b }, { id: "s2", a }, { id: "s3", b }, { id: "s4", a: null, b }]).map((s) => s.id)).toEqual(["s1"]);
});

test.each([
  [false, 5, 5, null],
  [false, 7, 5, "▸ show all 7 (incl. 2 with no live conversation / excluded)"],
  [true, 7, 7, "▾ show only people with a live conversation"],
  [true, 0, 0, "▾ show only people with a live conversation"],
])("toggle with show all %s, total %i, loaded %i", (showAll, total, loaded, text) => {
  expect(toggleText(showAll, total, loaded)).toBe(text);
});

test.each([
  [{ enabled: false, available: false }, null, "disabled"],
  [{ enabled: true, available: false }, null, "unreachable"],
  [{ enabled: true, available: true }, null, "synced"],
  [{ enabled: true, available: true }, { matchedHandles: 0, pendingHandles: 0 }, "synced"],
  [{ enabled: true, available: true }, { matchedHandles: 3, pendingHandles: 3 }, "matches"],
  [{ enabled: true, available: true }, { matchedHandles: 5, pendingHandles: 0 }, "synced"],
  [{ enabled: true, available: true }, { matchedHandles: 6, pendingHandles: 1 }, "matches"],
])("banner for %j and preview %j is %s", (status, preview, state) => {
  const full = preview && { totalHandles: 0, distinctPeople: 0, contactsLoaded: 0, samples: [], ...preview };
  expect(bannerState({ contactsLoaded: 0, ...status }, full)).toBe(state);
});

test.each([
  ["whatsapp:+491510", "+491510"],
  ["imessage:mailto:a@b", "mailto:a@b"],
  ["plain", "plain"],
])("bare handle of %s", (handle, bare) => {
  expect(bareHandle(handle)).toBe(bare);
});

test("a conversation's card shows its last eight messages oldest first", () => {
  const messages = Array.from({ length: 10 }, (_, i) => ({ platform: "slack", conversationId: "C", text: `m${9 - i}` }));
  const thread = readThread({ platforms: ["slack"], conversations: [{ platform: "slack", conversationId: "C" }], messages });
  expect(conversationMessages(thread, thread.conversations[0]).map((m) => m.text)).toEqual(["m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"]);
});
