import { describe, expect, it } from "vitest";
import { grantExists, messagesPlace, messagesWait, readAccess, UNKNOWN_ACCESS, withoutGrant } from "./access";

describe("the access answer", () => {
  it("is the grant and the machine's name where the system has a grant", () => {
    expect(readAccess({ checkable: true, granted: true, machine: "Mac" })).toEqual({
      known: true,
      granted: true,
      machine: "Mac",
      note: null,
      places: null,
    });
    const missing = readAccess({ checkable: false, granted: false, machine: "Mac", reason: "no chat.db" });
    expect(missing.granted).toBe(false);
    expect(grantExists(missing)).toBe(true);
    expect(withoutGrant(missing)).toBe(false);
    expect(messagesPlace(readAccess({ granted: true }))).toBeNull();
  });

  it("carries the note and the places where there is no grant, each place checked", () => {
    const access = readAccess({
      granted: false,
      machine: "computer",
      note: "No grant here:",
      places: [
        { name: "Messages", path: "/h/Library/Messages/chat.db", problem: "not found" },
        { name: "Contacts", path: "/h/AddressBook/*", problem: null },
        { name: 7, path: null },
        "junk",
      ],
    });
    expect(grantExists(access)).toBe(false);
    expect(withoutGrant(access)).toBe(true);
    expect(access.machine).toBe("computer");
    expect(access.note).toBe("No grant here:");
    expect(access.places).toEqual([
      { name: "Messages", path: "/h/Library/Messages/chat.db", problem: "not found" },
      { name: "Contacts", path: "/h/AddressBook/*", problem: null },
      { name: "", path: "", problem: null },
    ]);
    expect(messagesPlace(access)?.path).toBe("/h/Library/Messages/chat.db");
  });

  it("names no Mac, and claims no grant, when it does not say", () => {
    for (const machine of [undefined, null, "", 7]) expect(readAccess({ granted: true, machine }).machine).toBe("computer");
    expect(readAccess(null).machine).toBe("computer");
    // A failed call is no answer: no grant to offer, and none said to be missing.
    for (const access of [UNKNOWN_ACCESS, null]) {
      expect(grantExists(access)).toBe(false);
      expect(withoutGrant(access)).toBe(false);
    }
  });

  it.each<[string, unknown, string | null]>([
    ["a readable database", { granted: true, places: [{ name: "Messages", path: "/m", problem: null }] }, null],
    ["no database where there is no grant", { granted: false, places: [{ name: "Messages", path: "/m", problem: "not found" }] }, "waiting for the Messages database"],
    ["an unreadable one", { granted: false, places: [{ name: "Messages", path: "/m", problem: "permission denied" }] }, "waiting for the Messages database"],
    ["a grant not given", { granted: false, reason: "no chat.db" }, "waiting for Full Disk Access"],
  ])("Messages with %s waits for %j", (_, answer, wait) => {
    expect(messagesWait(readAccess(answer))).toBe(wait);
  });

  it("Messages waits on a failed check, claiming no reason", () => {
    expect(messagesWait(UNKNOWN_ACCESS)).toBe("could not check the Messages database");
  });
});
