import { describe, expect, test } from "vitest";
import {
  bannerState,
  bareHandle,
  conversationMessages,
  listingArgs,
  mergeCandidateArgs,
  mergeCandidates,
  previewText,
  readListing,
  readPerson,
  readSuggestions,
  readThread,
  toggleText,
  withPage,
} from "./people";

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
])("toggle with show all %s, total %i, listed %i", (showAll, total, listed, text) => {
  expect(toggleText(showAll, total, listed)).toBe(text);
});

test.each<[boolean, string, number, Record<string, unknown>]>([
  [false, "", 0, { limit: 1000, filter: "primary" }],
  [true, "", 0, { limit: 1000, filter: "all" }],
  [false, "", 1000, { limit: 1000, filter: "primary", offset: 1000 }],
  // A search asks about everyone, without the blanks around it.
  [false, "  Dmitri Young ", 0, { limit: 1000, filter: "all", search: "Dmitri Young" }],
  [true, "dmitri", 2000, { limit: 1000, filter: "all", search: "dmitri", offset: 2000 }],
  [false, "   ", 0, { limit: 1000, filter: "primary" }],
])("the list with show all %s and search %j from %i asks %j", (showAll, search, offset, args) => {
  expect(listingArgs(showAll, search, offset)).toEqual(args);
});

test("pages of the list join in order, each person once, with the newest counts", () => {
  const page = (ids: string[], matched: number, total: number) =>
    readListing({ people: ids.map((id) => ({ id })), matched, total, namedTotal: 1 });
  const joined = withPage(page(["a", "b"], 4, 9), page(["b", "c", "d"], 5, 10));
  expect(joined.people.map((p) => p.id)).toEqual(["a", "b", "c", "d"]);
  expect([joined.matched, joined.total]).toEqual([5, 10]);
  expect(readListing({ people: [{ id: "a" }], total: 3 })).toMatchObject({ matched: 1, total: 3, namedTotal: 0 });
  expect(readListing(null)).toEqual({ people: [], matched: 0, total: 0, namedTotal: 0 });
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

describe("the merge picker", () => {
  test.each<[string, Record<string, unknown>]>([
    ["", { limit: 9, filter: "all" }],
    ["  ", { limit: 9, filter: "all" }],
    [" Zoë ", { limit: 9, filter: "all", search: "Zoë" }],
  ])("asks the store's search for %j with %j", (search, args) => {
    expect(mergeCandidateArgs(search)).toEqual(args);
  });

  test("offers eight people at most, never the person merged", () => {
    const people = Array.from({ length: 9 }, (_, i) => ({ id: `p${i}`, displayName: `P ${i}` }));
    expect(mergeCandidates({ people }, "p3").map((p) => p.id)).toEqual(["p0", "p1", "p2", "p4", "p5", "p6", "p7", "p8"]);
    expect(mergeCandidates({ people }, "nobody")).toHaveLength(8);
    expect(mergeCandidates(null, "p1")).toEqual([]);
  });
});
