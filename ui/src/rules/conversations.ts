// How a conversation of the document is presented: who "me" is, its title, whose turn it is,
// its message texts and reactions, and the preview of its last messages.
import {
  attachmentsOf,
  messagesOf,
  participantsOf,
  reactionsOf,
  text,
  type Conversation,
  type ConversationsDocument,
  type Message,
  type Participant,
} from "./document";

// The suffix of a WhatsApp personal account's id, which is no name a person would read.
const WHATSAPP_USER_SUFFIX = "@s.whatsapp.net";

// A name no person would read: missing or empty, eight or more digits, or a WhatsApp id.
export function isOpaqueName(name: unknown): boolean {
  if (typeof name !== "string" || name.length === 0) return true;
  return /^[0-9]{8,}$/.test(name) || name.endsWith("@lid") || name.endsWith(WHATSAPP_USER_SUFFIX);
}

// The setting that holds the user's own display name, by which the rules recognise the user's
// messages and conversations with the user alone.
export const OWN_NAME_SETTING = "self_display_name";

// Who the user is across the document: the display name the user gave, the names their own
// messages carry, and Slack's self id and user names when the document has them.
export interface SelfContext {
  ownName: string;
  names: ReadonlySet<string>;
  selfId?: string;
  slackUsers?: Record<string, string>;
}

export function selfContext(doc: ConversationsDocument, ownName: string): SelfContext {
  const names = new Set<string>();
  if (ownName !== "") names.add(ownName);
  for (const platform of Object.values(doc.platforms)) {
    for (const c of platform.conversations) {
      for (const m of messagesOf(c)) {
        if (m.isFromMe === true && !isOpaqueName(m.senderName)) names.add(m.senderName as string);
      }
    }
  }
  const slack = doc.platforms.slack?.meta;
  return { ownName, names, selfId: slack?.selfId, slackUsers: slack?.users };
}

const isOwnName = (name: unknown, self: SelfContext) => self.ownName !== "" && name === self.ownName;

// Names by id, from the participants and then the messages' senders; opaque names are skipped
// and a later entry overwrites an earlier one.
export function knownNames(c: Conversation): Map<string, string> {
  const names = new Map<string, string>();
  for (const p of participantsOf(c)) {
    const id = text(p.id);
    if (id !== undefined && !isOpaqueName(p.name)) names.set(id, p.name as string);
  }
  for (const m of messagesOf(c)) {
    const id = text(m.senderId);
    if (id !== undefined && !isOpaqueName(m.senderName)) names.set(id, m.senderName as string);
  }
  return names;
}

// The participants other than the user; with one participant or none, all of them.
export function otherParticipants(c: Conversation, self: SelfContext): Participant[] {
  const all = participantsOf(c);
  if (all.length <= 1) return all;
  return all.filter((p) => {
    const id = text(p.id);
    const lower = id?.toLowerCase();
    return lower !== "me" && lower !== "you" && (self.selfId === undefined || id !== self.selfId) &&
      !isOwnName(p.name, self);
  });
}

// "mpdm-anna--bob--carl-2" (a Slack group direct message) reads "Anna, Bob, Carl".
function mpdmTitle(candidate: string): string {
  return candidate
    .slice("mpdm-".length)
    .replace(/-[0-9]+$/, "")
    .split("--")
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(", ");
}

export function conversationTitle(c: Conversation, self: SelfContext): string {
  if (c.conversationType === "group_dm" || c.conversationType === "channel") {
    if (!isOpaqueName(c.name)) return c.name as string;
    if (!isOpaqueName(c.subject)) return c.subject as string;
  }
  const others = otherParticipants(c, self);
  const first = others[0] ?? participantsOf(c)[0];
  const name = text(first?.name);
  const candidate = name !== undefined && name !== "" ? name : c.conversationId;
  if (c.platform === "whatsapp" && isOpaqueName(candidate)) {
    const sender = messagesOf(c).find((m) => m.isFromMe !== true && !isOpaqueName(m.senderName));
    if (sender) return sender.senderName as string;
  }
  if (candidate.startsWith("mpdm-")) return mpdmTitle(candidate);
  if (candidate.startsWith("DM ") && self.slackUsers) {
    const user = self.slackUsers[candidate.slice(3)];
    if (user !== undefined) return user;
  }
  return candidate;
}

// Equal, or one ends with ":" followed by the other ("imessage:+4912345678" and "+4912345678").
export function idsMatch(a: string, b: string): boolean {
  return a === b || a.endsWith(`:${b}`) || b.endsWith(`:${a}`);
}

export function isFromMe(m: Message, c: Conversation, self: SelfContext): boolean {
  if (m.isFromMe === true) return true;
  const senderId = text(m.senderId);
  if (senderId === "me" || (senderId !== undefined && senderId === self.selfId)) return true;
  if (isOwnName(m.senderName, self)) return true;
  if (typeof m.senderName === "string" && self.names.has(m.senderName)) return true;
  // A sender missing from the participants is taken for the user only when the source did not
  // say the message is someone else's.
  const participants = participantsOf(c);
  if (m.isFromMe === false || participants.length === 0 || senderId === undefined) return false;
  return !participants.some((p) => typeof p.id === "string" && idsMatch(p.id, senderId));
}

// The last three messages, else the last message alone, else nothing.
export function messageTail(c: Conversation): Message[] {
  const messages = messagesOf(c);
  if (messages.length > 0) return messages.slice(-3);
  const last = c.lastMessage;
  return typeof last === "object" && last !== null && !Array.isArray(last) ? [last as Message] : [];
}

// The user's turn: the newest message of the tail came from someone else.
export function isYourTurn(c: Conversation, self: SelfContext): boolean {
  const tail = messageTail(c);
  return tail.length > 0 && !isFromMe(tail[tail.length - 1], c, self);
}

const present = (value: unknown) => value !== undefined && value !== null && value !== "";

export function messageText(m: Message): string {
  if (present(m.deletedAt)) return "🚫 message deleted";
  const body = text(m.text);
  if (body !== undefined && body.trim() !== "") return present(m.editedAt) ? `${body} (edited)` : body;
  const first = attachmentsOf(m)[0];
  if (!first) return "—";
  const name = text(first.name);
  const named = name !== undefined && name !== "" ? name : undefined;
  switch (first.type) {
    case "image":
      return "📷 Photo";
    case "video":
      return "🎥 Video";
    case "voice":
    case "audio":
      return "🎤 Voice message";
    case "sticker":
      return "🙂 Sticker";
    case "link":
      return `🔗 ${named ?? "Link"}`;
    default:
      return `📎 ${named ?? "Attachment"}`;
  }
}

// Up to three distinct emojis in the order first seen, then the number of all reactions.
export function reactionsSummary(m: Message): string {
  const reactions = reactionsOf(m);
  if (reactions.length === 0) return "";
  const distinct: string[] = [];
  for (const r of reactions) {
    const emoji = text(r.emoji);
    if (emoji !== undefined && !distinct.includes(emoji) && distinct.length < 3) distinct.push(emoji);
  }
  return `${distinct.join("")} ${reactions.length}`;
}

// Mentions written as "@" and a number read as "@" and the name known for that number.
function nameMentions(body: string, names: Map<string, string>): string {
  return body.replace(/@([0-9]{8,})/g, (mention, digits: string) => {
    const name = names.get(digits) ?? [...names].find(([id]) => id.startsWith(`${digits}@`))?.[1];
    return name !== undefined ? `@${name}` : mention;
  });
}

export interface PreviewLine {
  fromMe: boolean;
  text: string;
  deleted: boolean;
  reactions: string;
}

// The tail as the preview's lines: a reply mark, the sender's first name in a group, the text
// with its mentions named, and the reactions.
export function previewLines(c: Conversation, self: SelfContext): PreviewLine[] {
  const tail = messageTail(c);
  if (tail.length === 0) return [];
  const names = knownNames(c);
  const group = participantsOf(c).length > 1;
  return tail.map((m) => {
    const fromMe = isFromMe(m, c, self);
    let line = present(m.replyTo) ? "↩ " : "";
    const sender = text(m.senderName);
    if (group && !fromMe && sender !== undefined && sender !== "") line += `${sender.split(" ")[0]}: `;
    line += nameMentions(messageText(m), names);
    return { fromMe, text: line, deleted: present(m.deletedAt), reactions: reactionsSummary(m) };
  });
}
