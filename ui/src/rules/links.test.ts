import { describe, expect, it } from "vitest";
import { conversationLink, linkedinThreadId, shellOpens } from "./links";
import { normaliseDocument, type Conversation } from "./document";

const plain = normaliseDocument({ platforms: {} });
const withTeam = normaliseDocument({ platforms: { slack: { conversations: [], meta: { team: "T9" } } } });

describe("conversation links", () => {
  it.each<[string, Partial<Conversation>, string | null]>([
    ["slack", { conversationId: "C1" }, "slack://channel?id=C1"],
    ["imessage", { participants: [{ id: "+4915112345" }] }, "imessage://%2B4915112345"],
    ["imessage", {}, null],
    ["whatsapp", { participants: [{ id: "+4915112345" }] }, "https://wa.me/4915112345"],
    ["whatsapp", { participants: [{ id: "4915112345@s.whatsapp.net" }] }, null],
    ["instagram", { conversationId: "t1", participants: [{ id: "p" }] }, "https://www.instagram.com/direct/t/t1"],
    ["instagram", { conversationId: "t1" }, null],
    ["linkedin", { conversationId: "urn:li:fs_conversation:(2-abc,2-XYZ==)" }, "https://www.linkedin.com/messaging/thread/2-XYZ%3D%3D/"],
    ["linkedin", { conversationId: "2-plain" }, "https://www.linkedin.com/messaging/thread/2-plain/"],
    ["tinder", { conversationId: "m1" }, "https://tinder.com/app/messages/m1"],
    ["x", { conversationId: "1-2" }, "https://x.com/messages/1-2"],
    ["pelu", { conversationId: "k1" }, "https://app.pelu.io/collections/k1"],
    ["email", { conversationId: "thread1", participants: [{ id: "a@b.org" }] }, null],
    ["x", { conversationId: "a?b#c/d" }, "https://x.com/messages/a%3Fb%23c%2Fd"],
  ])("%s %j", (platform, fields, link) => {
    expect(conversationLink({ conversationId: "c", platform, ...fields }, plain)).toBe(link);
  });

  it("links Slack through the web client when the team is known, encoding both parts", () => {
    expect(conversationLink({ conversationId: "D/1?x", platform: "slack" }, withTeam)).toBe(
      "https://app.slack.com/client/T9/D%2F1%3Fx",
    );
  });

  it.each([
    ["prefix,thread)", "thread"],
    ["prefix,thread", "thread"],
    ["a,b,c)", "b,c"],
    ["no-comma)", "no-comma)"],
  ])("LinkedIn thread id of %s is %s", (id, thread) => {
    expect(linkedinThreadId(id)).toBe(thread);
  });
});

describe("links the shell opens", () => {
  it.each<[string, boolean]>([
    ["https://wa.me/49151", true],
    ["http://localhost/x", true],
    ["mailto:a@b.org", true],
    ["tel:+49151", true],
    ["slack://channel?id=C1", false],
    ["imessage://%2B49151", false],
    ["javascript:alert(1)", false],
    ["not a link", false],
  ])("%s: %s", (link, opens) => {
    expect(shellOpens(link)).toBe(opens);
  });
});
