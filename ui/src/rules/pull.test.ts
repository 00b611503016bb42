import { expect, test } from "vitest";
import { pullCall, pullCalls } from "./pull";

test.each([
  ["whatsapp", "4915100000001@s.whatsapp.net", "whatsapp_fetch_history", { conversationId: "4915100000001@s.whatsapp.net", count: 20 }],
  ["imessage", "iMessage;-;+15551230001", "sync_imessage", {}],
  ["email", "thread-1", "sync_email", {}],
  ["slack", "C1", "request_conversation_fetch", { platform: "slack", conversationId: "C1" }],
  ["linkedin", "L1", "request_conversation_fetch", { platform: "linkedin", conversationId: "L1" }],
])("Pull on a %s conversation calls the platform's channel", (platform, conversationId, command, args) => {
  expect(pullCall({ platform, conversationId })).toEqual({ command, args });
});

test("one sync serves every conversation of a whole source; the others keep one call each", () => {
  const calls = pullCalls([
    { platform: "imessage", conversationId: "a" },
    { platform: "imessage", conversationId: "b" },
    { platform: "whatsapp", conversationId: "w1" },
    { platform: "whatsapp", conversationId: "w2" },
    { platform: "slack", conversationId: "C1" },
  ]);
  expect(calls.map((c) => c.command)).toEqual([
    "sync_imessage",
    "whatsapp_fetch_history",
    "whatsapp_fetch_history",
    "request_conversation_fetch",
  ]);
});
