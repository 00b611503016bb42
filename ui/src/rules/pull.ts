// Where "Pull" goes for a conversation: the local sources and WhatsApp have channels of their own;
// every other platform is fetched by a connected browser. The Inbox and the person view share it.

export type PullCall = { command: string; args: Record<string, unknown> };

const HISTORY_COUNT = 20;

export function pullCall(c: { platform: string; conversationId: string }): PullCall {
  switch (c.platform) {
    case "whatsapp":
      return { command: "whatsapp_fetch_history", args: { conversationId: c.conversationId, count: HISTORY_COUNT } };
    // Messages and Gmail read whole sources: one sync brings every conversation up to date.
    case "imessage":
      return { command: "sync_imessage", args: {} };
    case "email":
      return { command: "sync_email", args: {} };
    default:
      return { command: "request_conversation_fetch", args: { platform: c.platform, conversationId: c.conversationId } };
  }
}

// The calls for several conversations at once, each distinct call once: a person with three
// Messages conversations needs one Messages sync, not three.
export function pullCalls(conversations: ReadonlyArray<{ platform: string; conversationId: string }>): PullCall[] {
  const calls = new Map<string, PullCall>();
  for (const c of conversations) {
    const call = pullCall(c);
    calls.set(JSON.stringify([call.command, call.args]), call);
  }
  return [...calls.values()];
}
