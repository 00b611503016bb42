import { describe, expect, it } from "vitest";
import { messagesPlace, readAccess } from "./access";

describe("the access answer", () => {
  it("is the grant alone where the system has one", () => {
    expect(readAccess({ checkable: true, granted: true })).toEqual({ granted: true, note: null, places: null });
    expect(readAccess({ checkable: false, granted: false, reason: "no chat.db" })).toEqual({ granted: false, note: null, places: null });
    // A failed call counts as not granted.
    expect(readAccess(null)).toEqual({ granted: false, note: null, places: null });
    expect(messagesPlace(readAccess({ granted: true }))).toBeNull();
  });

  it("carries the note and the places where there is no grant, each place checked", () => {
    const access = readAccess({
      granted: false,
      note: "No grant here:",
      places: [
        { name: "Messages", path: "/h/Library/Messages/chat.db", problem: "not found" },
        { name: "Contacts", path: "/h/AddressBook/*", problem: null },
        { name: 7, path: null },
        "junk",
      ],
    });
    expect(access.note).toBe("No grant here:");
    expect(access.places).toEqual([
      { name: "Messages", path: "/h/Library/Messages/chat.db", problem: "not found" },
      { name: "Contacts", path: "/h/AddressBook/*", problem: null },
      { name: "", path: "", problem: null },
    ]);
    expect(messagesPlace(access)?.path).toBe("/h/Library/Messages/chat.db");
  });
});
