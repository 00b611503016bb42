import { describe, expect, it } from "vitest";
import { normaliseDocument, withStatus } from "./document";

const doc = normaliseDocument({
  platforms: {
    slack: { conversations: [{ conversationId: "a", status: "read" }, { conversationId: "b" }], meta: { teamId: "T1" } },
    whatsapp: { conversations: [{ conversationId: "a" }] },
  },
});

describe("a status change in the held document", () => {
  it.each([
    ["done", { conversationId: "a", platform: "slack", status: "done" }],
    ["excluded", { conversationId: "a", platform: "slack", status: "excluded" }],
    // A restored conversation carries no status, as the store's document writes it.
    ["inbox", { conversationId: "a", platform: "slack" }],
  ])("%s changes that conversation alone", (status, changed) => {
    const next = withStatus(doc, "slack", "a", status);
    expect(next.platforms.slack.conversations[0]).toEqual(changed);
    expect(next.platforms.slack.conversations[1]).toBe(doc.platforms.slack.conversations[1]);
    expect(next.platforms.slack.meta).toBe(doc.platforms.slack.meta);
    expect(next.platforms.whatsapp).toBe(doc.platforms.whatsapp);
    expect(doc.platforms.slack.conversations[0].status).toBe("read");
  });

  it("leaves the document as it is for a conversation it does not hold", () => {
    expect(withStatus(doc, "slack", "zzz", "done")).toBe(doc);
    expect(withStatus(doc, "email", "a", "done")).toBe(doc);
  });
});
