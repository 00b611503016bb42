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

// A parsed document in the shape the rules read: every platform object with its conversations
// tagged with their platform key, those without an id left out, and Slack's meta when present.
export function normaliseDocument(value: unknown): ConversationsDocument {
  const platforms: Record<string, PlatformObject> = {};
  const given = isObject(value) && isObject(value.platforms) ? value.platforms : {};
  for (const [platform, object] of Object.entries(given)) {
    if (!isObject(object)) continue;
    const conversations: Conversation[] = [];
    for (const c of objects<Record<string, unknown>>(object.conversations)) {
      const id = c.conversationId;
      if (typeof id === "string") conversations.push({ ...c, conversationId: id, platform });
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
