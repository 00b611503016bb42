// Pure rules of the People tab and the person view: people records read as outside input, the
// search, the merge suggestions worth showing, the show-all toggle, a card's preview lines, the
// Identity banner's state and the thread's layouts.
import { parseTime } from "./time";

export type PersonPreview = { platform: string; name: string; text: string; at: number | null };
export type Person = {
  id: string;
  displayName: string;
  platforms: string[];
  inContacts: boolean;
  lastActivityAt: number | null;
  previews: PersonPreview[];
};

const text = (value: unknown): string => (typeof value === "string" ? value : "");

export function splitPlatforms(value: unknown): string[] {
  return text(value)
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

// A person record as the back end answered it, with every field checked.
export function readPerson(record: unknown): Person | null {
  if (typeof record !== "object" || record === null) return null;
  const r = record as Record<string, unknown>;
  if (typeof r.id !== "string" || r.id === "") return null;
  const platforms = splitPlatforms(r.platforms);
  const previews = Array.isArray(r.previews)
    ? r.previews
        .filter((p): p is Record<string, unknown> => typeof p === "object" && p !== null)
        .map((p) => ({ platform: text(p.platform), name: text(p.name), text: text(p.text), at: parseTime(p.at) }))
    : [];
  const designation = text(r.designation);
  return {
    id: r.id,
    displayName: text(r.displayName),
    platforms,
    inContacts: text(r.contactRecordId) !== "" || designation === "contact" || designation === "important",
    lastActivityAt: parseTime(r.lastActivityAt),
    previews:
      previews.length > 0
        ? previews
        : [
            {
              platform: platforms[0] ?? "",
              name: text(r.lastConversationName),
              text: text(r.lastMessageText),
              at: parseTime(r.lastActivityAt),
            },
          ],
  };
}

export function readPeople(list: unknown): Person[] {
  return Array.isArray(list) ? list.map(readPerson).filter((p): p is Person => p !== null) : [];
}

// A preview line's text: the trimmed message, else the conversation's name, else a placeholder.
export function previewText(p: PersonPreview): string {
  return p.text.trim() || p.name || "no messages loaded";
}

// The store is asked for a search once typing pauses this long: each read ranks everyone (a few
// hundred milliseconds on a store of 45,000 people) and the back end runs commands one at a time,
// so a read per key would queue seconds of them.
export const SEARCH_PAUSE_MS = 250;

// How many people the merge picker offers.
export const MERGE_CHOICES = 8;

// The merge picker's read of the store's own search: everyone, the typed name searched as the
// People list searches it, one more than it offers as the person being merged may be among them.
export function mergeCandidateArgs(search: string): Record<string, unknown> {
  const wanted = search.trim();
  return { limit: MERGE_CHOICES + 1, filter: "all", ...(wanted !== "" ? { search: wanted } : {}) };
}

// The people the merge picker offers from the store's answer: anyone but the person merged.
export const mergeCandidates = (answer: unknown, personId: string): Person[] => {
  const r = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  return readPeople(r.people)
    .filter((p) => p.id !== personId)
    .slice(0, MERGE_CHOICES);
};

// The People list as the store answered it so far: the people of the pages read, in the store's
// order, and how many the store has for the list (`matched`) beside its counts of everyone.
export type Listing = { people: Person[]; matched: number; total: number; namedTotal: number };

// How many people one read of the list asks for.
export const LISTING_PAGE = 1000;

// The arguments of the read of the list from `offset` on. A search asks the store about everyone
// (it finds people beyond any page, and whether they have a live conversation or not), the list
// without a search is the primary one or, with show all, everyone.
export function listingArgs(showAll: boolean, search: string, offset: number): Record<string, unknown> {
  const wanted = search.trim();
  const args: Record<string, unknown> = {
    limit: LISTING_PAGE,
    filter: showAll || wanted !== "" ? "all" : "primary",
  };
  if (wanted !== "") args.search = wanted;
  if (offset > 0) args.offset = offset;
  return args;
}

const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function readListing(answer: unknown): Listing {
  const r = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  const people = readPeople(r.people);
  return {
    people,
    matched: typeof r.matched === "number" ? r.matched : people.length,
    total: count(r.total),
    namedTotal: count(r.namedTotal),
  };
}

// The list with the next page read after it: its people once each (a store that changed
// between the reads can hand one person twice), and the newest counts.
export function withPage(listing: Listing, page: Listing): Listing {
  const held = new Set(listing.people.map((p) => p.id));
  return { ...page, people: [...listing.people, ...page.people.filter((p) => !held.has(p.id))] };
}

export type Suggestion = { id: string; a: Person; b: Person };

// The suggestions whose two people both still exist.
export function readSuggestions(list: unknown): Suggestion[] {
  if (!Array.isArray(list)) return [];
  const out: Suggestion[] = [];
  for (const s of list) {
    if (typeof s !== "object" || s === null) continue;
    const r = s as Record<string, unknown>;
    const a = readPerson(r.a);
    const b = readPerson(r.b);
    if (typeof r.id === "string" && a !== null && b !== null) out.push({ id: r.id, a, b });
  }
  return out;
}

// The show-all toggle's text, or null when it is not offered: `listed` is how many people the
// primary list holds, so the others are those without a live conversation.
export function toggleText(showAll: boolean, total: number, listed: number): string | null {
  if (showAll) return "▾ show only people with a live conversation";
  if (total > listed) return `▸ show all ${total} (incl. ${total - listed} with no live conversation / excluded)`;
  return null;
}

export function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

export type ContactsStatus = { enabled: boolean; available: boolean; contactsLoaded: number };
export type SeedPreview = {
  totalHandles: number;
  matchedHandles: number;
  // The matches that naming would still change (not yet on their contact's person and name).
  pendingHandles: number;
  distinctPeople: number;
  contactsLoaded: number;
  samples: Array<{ platform: string; handle: string; contact: string }>;
};

export function readContactsStatus(value: unknown): ContactsStatus | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  return { enabled: r.enabled === true, available: r.available === true, contactsLoaded: count(r.contactsLoaded) };
}

export function readSeedPreview(value: unknown): SeedPreview | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  const samples = Array.isArray(r.samples)
    ? r.samples
        .filter((s): s is Record<string, unknown> => typeof s === "object" && s !== null)
        .map((s) => ({ platform: text(s.platform), handle: text(s.handle), contact: text(s.contact) }))
    : [];
  return {
    totalHandles: count(r.totalHandles),
    matchedHandles: count(r.matchedHandles),
    pendingHandles: count(r.pendingHandles),
    distinctPeople: count(r.distinctPeople),
    contactsLoaded: count(r.contactsLoaded),
    samples,
  };
}

export type BannerState = "disabled" | "unreachable" | "synced" | "matches";

export function bannerState(status: ContactsStatus, preview: SeedPreview | null): BannerState {
  if (!status.enabled) return "disabled";
  if (!status.available) return "unreachable";
  // Naming is offered only while it would change something.
  return preview !== null && preview.pendingHandles > 0 ? "matches" : "synced";
}

// A handle without its platform: everything after the first ":".
export function bareHandle(handle: string): string {
  const colon = handle.indexOf(":");
  return colon < 0 ? handle : handle.slice(colon + 1);
}

export type ThreadMessage = {
  platform: string;
  conversationId: string;
  senderName: string;
  text: string;
  at: number | null;
  fromMe: boolean;
};
export type ThreadConversation = { platform: string; conversationId: string; name: string };
export type Thread = { platforms: string[]; conversations: ThreadConversation[]; messages: ThreadMessage[] };

export const EMPTY_THREAD: Thread = { platforms: [], conversations: [], messages: [] };

export function readThread(value: unknown): Thread {
  if (typeof value !== "object" || value === null) return EMPTY_THREAD;
  const r = value as Record<string, unknown>;
  const objects = (list: unknown) =>
    Array.isArray(list) ? list.filter((x): x is Record<string, unknown> => typeof x === "object" && x !== null) : [];
  return {
    platforms: Array.isArray(r.platforms) ? r.platforms.filter((p): p is string => typeof p === "string") : [],
    conversations: objects(r.conversations).map((c) => ({
      platform: text(c.platform),
      conversationId: text(c.conversationId),
      name: text(c.name),
    })),
    messages: objects(r.messages).map((m) => ({
      platform: text(m.platform),
      conversationId: text(m.conversationId),
      senderName: text(m.senderName),
      text: text(m.text),
      at: parseTime(m.timestamp),
      fromMe: m.fromMe === true,
    })),
  };
}

// Messages oldest first: the thread arrives newest first.
export function inTimeOrder(messages: ThreadMessage[]): ThreadMessage[] {
  return [...messages].reverse();
}

// The last eight messages of one conversation, oldest first.
export function conversationMessages(thread: Thread, c: ThreadConversation): ThreadMessage[] {
  return inTimeOrder(
    thread.messages.filter((m) => m.platform === c.platform && m.conversationId === c.conversationId),
  ).slice(-8);
}
