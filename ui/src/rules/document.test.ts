import { describe, expect, it } from "vitest";
import { normaliseDocument, withChanges, withStatus } from "./document";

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

// Change messages in the back end's form: every platform with its conversation ids in order, the
// objects of the conversations that are new or differ, and the keys of those no longer listed.
type Raw = { platforms: Record<string, { conversations: Array<Record<string, unknown>> }> };
function changeBetween(before: Raw, after: Raw) {
  const key = (p: string, c: Record<string, unknown>) => `${p}/${String(c.conversationId)}`;
  const old = new Map<string, string>();
  for (const [p, o] of Object.entries(before.platforms))
    for (const c of o.conversations) old.set(key(p, c), JSON.stringify(c));
  const now = new Set<string>();
  const conversations: Array<Record<string, unknown>> = [];
  const platforms: Record<string, { accounts: unknown[]; conversationIds: string[] }> = {};
  for (const [p, o] of Object.entries(after.platforms)) {
    platforms[p] = { accounts: [], conversationIds: o.conversations.map((c) => String(c.conversationId)) };
    for (const c of o.conversations) {
      now.add(key(p, c));
      if (old.get(key(p, c)) !== JSON.stringify(c)) conversations.push({ ...c, platform: p });
    }
  }
  const removed = [...old.keys()].filter((k) => !now.has(k)).map((k) => {
    const [platform, conversationId] = k.split("/");
    return { platform, conversationId };
  });
  return { _loadedAt: "2024-01-01T00:00:00Z", conversations, platforms, removed };
}

const conversation = (id: string, text: string) => ({
  conversationId: id,
  lastMessage: { id: `${id}-m`, text },
  messages: [{ id: `${id}-m`, text }],
});
const start: Raw = {
  platforms: {
    slack: { conversations: [conversation("s1", "one"), conversation("s2", "two"), conversation("s3", "three")] },
    whatsapp: { conversations: [conversation("w1", "four")] },
  },
};
type Step = [string, (d: Raw) => Raw];
const steps: Step[] = [
  [
    "an update in place",
    (d) => ({
      platforms: {
        ...d.platforms,
        slack: {
          conversations: d.platforms.slack.conversations.map((c) =>
            c.conversationId === "s2" ? conversation("s2", "edited") : c,
          ),
        },
      },
    }),
  ],
  [
    "a removal",
    (d) => ({
      platforms: { ...d.platforms, slack: { conversations: d.platforms.slack.conversations.filter((c) => c.conversationId !== "s1") } },
    }),
  ],
  [
    "a conversation that moves up with a new message",
    (d) => ({
      platforms: {
        ...d.platforms,
        slack: {
          conversations: [
            conversation("s3", "newest"),
            ...d.platforms.slack.conversations.filter((c) => c.conversationId !== "s3"),
          ],
        },
      },
    }),
  ],
  [
    "a new platform and a platform gone",
    (d) => ({ platforms: { slack: d.platforms.slack, email: { conversations: [conversation("e1", "mail")] } } }),
  ],
];
const orders = (items: Step[]): Step[][] =>
  items.length <= 1 ? [items] : items.flatMap((s, i) => orders([...items.slice(0, i), ...items.slice(i + 1)]).map((r) => [s, ...r]));

describe("a document patched by change messages", () => {
  it.each(orders(steps).map((order) => [order.map(([name]) => name).join(", then "), order] as const))(
    "%s is the document a full reload gives",
    (_name, order) => {
      let raw = start;
      let held = normaliseDocument(start);
      for (const [, step] of order) {
        const next = step(raw);
        const patched = withChanges(held, changeBetween(raw, next));
        expect(patched).not.toBeNull();
        held = patched!;
        raw = next;
        expect(held).toEqual(normaliseDocument(JSON.parse(JSON.stringify(raw))));
      }
    },
  );

  it("keeps the objects of the conversations it does not send", () => {
    const held = normaliseDocument(start);
    const next = steps[0][1](start);
    const patched = withChanges(held, changeBetween(start, next))!;
    expect(patched.platforms.slack.conversations[0]).toBe(held.platforms.slack.conversations[0]);
    expect(patched.platforms.whatsapp.conversations[0]).toBe(held.platforms.whatsapp.conversations[0]);
  });

  it.each([
    ["not an object", "text"],
    ["without platforms", { conversations: [] }],
    ["a platform without its ids", { platforms: { slack: {} }, conversations: [] }],
    ["a listed conversation neither sent nor held", { platforms: { slack: { conversationIds: ["zz"] } }, conversations: [] }],
  ])("is null for a message %s, so the page asks for the whole document", (_name, change) => {
    expect(withChanges(normaliseDocument(start), change)).toBeNull();
  });
});
