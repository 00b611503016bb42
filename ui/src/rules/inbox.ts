// The Inbox's lists, derived from the document, the user's own name and the chosen platforms.
import { conversationTitle, isYourTurn, selfContext, type SelfContext } from "./conversations";
import { parseTime } from "./time";
import { participantsOf, text, type Conversation, type ConversationsDocument } from "./document";

export interface InboxEntry {
  conversation: Conversation;
  // The platform, "-" and the conversation id: the row's key and the highlight's.
  key: string;
  title: string;
  // The last message is not the user's own and the user has not settled the conversation (done,
  // read or snoozed): it is in "Needs reply" and its row says "your turn".
  yourTurn: boolean;
  unread: boolean;
  // lastActivityAt as text (for ordering) and as a time (for the row), when it has one.
  activity: string;
  activityAt: number | null;
}

export interface InboxEntries {
  self: SelfContext;
  active: InboxEntry[];
  excluded: InboxEntry[];
  chips: string[];
}

export const conversationKey = (c: Conversation) => `${c.platform}-${c.conversationId}`;

const SETTLED = new Set(["done", "read", "snoozed"]);

// A conversation with the user alone: its only participant carries the user's own name.
function isSelfOnly(c: Conversation, ownName: string): boolean {
  const participants = participantsOf(c);
  if (participants.length !== 1 || ownName === "") return false;
  const name = text(participants[0].name);
  return name !== undefined && name.toLowerCase() === ownName.toLowerCase();
}

// Every conversation worth showing, split into active and excluded, with the platforms of the
// active ones for the chips. Titles and turns are worked out here once per document.
export function inboxEntries(doc: ConversationsDocument, ownName: string): InboxEntries {
  const self = selfContext(doc, ownName);
  const active: InboxEntry[] = [];
  const excluded: InboxEntry[] = [];
  for (const platform of Object.values(doc.platforms)) {
    for (const c of platform.conversations) {
      if (participantsOf(c).length === 0 || isSelfOnly(c, ownName)) continue;
      const entry: InboxEntry = {
        conversation: c,
        key: conversationKey(c),
        title: conversationTitle(c, self),
        yourTurn: !SETTLED.has(c.status as string) && isYourTurn(c, self),
        unread: typeof c.unreadCount === "number" && c.unreadCount > 0,
        activity: text(c.lastActivityAt) ?? "",
        activityAt: parseTime(c.lastActivityAt),
      };
      (c.status === "excluded" ? excluded : active).push(entry);
    }
  }
  const chips = [...new Set(active.map((e) => e.conversation.platform))].sort();
  return { self, active, excluded, chips };
}

// The Inbox's name of a conversation of a platform (its row's title), or null for one it does
// not hold.
export function recipientNames(entries: InboxEntries): (platform: string, conversationId: string) => string | null {
  const titles = new Map<string, string>();
  for (const e of [...entries.active, ...entries.excluded]) titles.set(conversationKey(e.conversation), e.title);
  return (platform, conversationId) => titles.get(`${platform}-${conversationId}`) ?? null;
}

// The line that says the Inbox shows only the newest conversations, and that its counts are of
// those: null where it shows all the store holds (or the store's total is not known).
export function shownNote(doc: ConversationsDocument, total: number | null): string | null {
  const shown = Object.values(doc.platforms).reduce((sum, p) => sum + p.conversations.length, 0);
  if (total === null || total <= shown) return null;
  const n = (count: number) => count.toLocaleString("en-US");
  return `Showing the newest ${n(shown)} of ${n(total)} conversations — “Needs reply” and “Excluded” count only these.`;
}

const collator = new Intl.Collator();
const byActivity = (a: InboxEntry, b: InboxEntry) => collator.compare(b.activity, a.activity);

export interface InboxLists {
  byActivity: InboxEntry[];
  needsReply: InboxEntry[];
}

// The shown conversations (those of the chosen platforms, or all when none is chosen), newest
// activity first, and those waiting for the user's reply, unread first.
export function inboxLists(active: InboxEntry[], chosen: ReadonlySet<string>): InboxLists {
  const shown = chosen.size === 0 ? active : active.filter((e) => chosen.has(e.conversation.platform));
  const sorted = [...shown].sort(byActivity);
  const needsReply = sorted
    .filter((e) => e.yourTurn)
    .sort((a, b) => Number(b.unread) - Number(a.unread));
  return { byActivity: sorted, needsReply };
}

// What an Inbox without conversations shows: the empty state once a source has started, else
// the first-run panel. While Messages is on but waits for Full Disk Access (`waitingForAccess`),
// the first-run panel stays with its access steps, whatever else runs: "No messages yet." would
// promise messages that cannot come. Until that is known ("asking") nothing shows, so neither
// text flashes by.
export type EmptyInbox = "empty-state" | "onboarding" | "asking";

export function emptyInbox(liveSources: boolean, messagesOn: boolean, waitingForAccess: boolean | null): EmptyInbox {
  if (waitingForAccess === true) return "onboarding";
  if (messagesOn) return waitingForAccess === null ? "asking" : "empty-state";
  return liveSources ? "empty-state" : "onboarding";
}
