// The fields of the conversations document that the interface reads. Everything comes from
// outside (the store, the sources, other programs writing the store), so every field is optional
// and may hold anything; the rules check what they read.

export interface Participant {
  id?: unknown;
  name?: unknown;
  username?: unknown;
}

export interface Attachment {
  type?: unknown;
  name?: unknown;
}

export interface Message {
  id?: unknown;
  senderId?: unknown;
  senderName?: unknown;
  text?: unknown;
  timestamp?: unknown;
  isFromMe?: unknown;
  editedAt?: unknown;
  deletedAt?: unknown;
  replyTo?: unknown;
  attachments?: unknown;
  reactions?: unknown;
}

export interface Conversation {
  conversationId: string;
  // The key of the platform object it came from.
  platform: string;
  conversationType?: unknown;
  name?: unknown;
  subject?: unknown;
  participants?: unknown;
  messages?: unknown;
  lastMessage?: unknown;
  lastActivityAt?: unknown;
  unreadCount?: unknown;
  status?: unknown;
}

// What a Slack platform object may carry beside its conversations.
export interface SlackMeta {
  users?: Record<string, string>;
  teamId?: string;
  selfId?: string;
}

export interface PlatformObject {
  conversations: Conversation[];
  meta?: SlackMeta;
}

export type ConversationsDocument = { platforms: Record<string, PlatformObject> };

export function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The objects of a list; the list itself when it holds nothing else (the usual case, no copy).
function objects<T>(value: unknown): T[] {
  if (!Array.isArray(value)) return [];
  return (value.every(isObject) ? value : value.filter(isObject)) as T[];
}

export const participantsOf = (c: Conversation): Participant[] => objects<Participant>(c.participants);
export const messagesOf = (c: Conversation): Message[] => objects<Message>(c.messages);
export const attachmentsOf = (m: Message): Attachment[] => objects<Attachment>(m.attachments);
export const reactionsOf = (m: Message): Array<{ emoji?: unknown }> => objects(m.reactions);

// A conversation object tagged with the key of its platform; nothing without a string id.
function taggedConversation(c: Record<string, unknown>, platform: string): Conversation | undefined {
  const id = c.conversationId;
  return typeof id === "string" ? { ...c, conversationId: id, platform } : undefined;
}

// A parsed document in the shape the rules read: every platform object with its conversations
// tagged with their platform key, those without an id left out, and Slack's meta when present.
export function normaliseDocument(value: unknown): ConversationsDocument {
  const platforms: Record<string, PlatformObject> = {};
  const given = isObject(value) && isObject(value.platforms) ? value.platforms : {};
  for (const [platform, object] of Object.entries(given)) {
    if (!isObject(object)) continue;
    const conversations: Conversation[] = [];
    for (const c of objects<Record<string, unknown>>(object.conversations)) {
      const tagged = taggedConversation(c, platform);
      if (tagged) conversations.push(tagged);
    }
    const entry: PlatformObject = { conversations };
    if (isObject(object.meta)) {
      const meta = object.meta;
      const users = isObject(meta.users)
        ? Object.fromEntries(Object.entries(meta.users).filter(([, n]) => typeof n === "string"))
        : undefined;
      entry.meta = {
        users: users as Record<string, string> | undefined,
        teamId: text(meta.teamId) ?? text(meta.team),
        selfId: text(meta.selfId),
      };
    }
    platforms[platform] = entry;
  }
  return { platforms };
}

// The document with one conversation's status changed as the store now holds it ("inbox" is
// kept as no status), every other conversation and platform object kept as they were.
export function withStatus(
  doc: ConversationsDocument,
  platform: string,
  conversationId: string,
  status: string,
): ConversationsDocument {
  const object = doc.platforms[platform];
  const index = object?.conversations.findIndex((c) => c.conversationId === conversationId) ?? -1;
  if (index < 0) return doc;
  const { status: _, ...rest } = object.conversations[index];
  const changed: Conversation = status === "inbox" ? rest : { ...rest, status };
  const conversations = [...object.conversations];
  conversations[index] = changed;
  return { platforms: { ...doc.platforms, [platform]: { ...object, conversations } } };
}

const keyOf = (platform: string, conversationId: string) => `${platform}\u0000${conversationId}`;

// The document that a change message from the back end makes of the held one. The message lists
// every platform with the ids of its conversations in their order ("conversationIds"), and sends
// the objects of the conversations that are new or changed ("conversations", each with its
// "platform"); the others are the held ones, kept as they are, and what is no longer listed is
// gone. Null when the message is not one, or lists a conversation that it does not send and the
// held document does not hold: then only the whole document can tell.
export function withChanges(held: ConversationsDocument, change: unknown): ConversationsDocument | null {
  if (!isObject(change) || !isObject(change.platforms)) return null;
  const sent = new Map<string, Record<string, unknown>>();
  for (const c of objects<Record<string, unknown>>(change.conversations)) {
    if (typeof c.platform === "string" && typeof c.conversationId === "string")
      sent.set(keyOf(c.platform, c.conversationId), c);
  }
  const platforms: Record<string, PlatformObject> = {};
  for (const [platform, listed] of Object.entries(change.platforms)) {
    if (!isObject(listed) || !Array.isArray(listed.conversationIds)) return null;
    const before = held.platforms[platform];
    const kept = new Map((before?.conversations ?? []).map((c) => [c.conversationId, c]));
    const conversations: Conversation[] = [];
    for (const id of listed.conversationIds) {
      if (typeof id !== "string") continue;
      const object = sent.get(keyOf(platform, id));
      const next = object ? taggedConversation(object, platform) : kept.get(id);
      if (!next) return null;
      conversations.push(next);
    }
    platforms[platform] = before?.meta ? { conversations, meta: before.meta } : { conversations };
  }
  return { platforms };
}
