// Pure rules of the Connections view: the records it reads (checked, since they come from the
// store and from files other programs write), the platform catalogue and each entry's state, the
// groups of connections, the browser profiles, and the texts of cards, hints and activity lines.
// The texts that describe this machine take the name the back end gives it ("Mac", "computer")
// as an argument.
import type { WhatsAppPhase } from "./shell";
import { platformName } from "./platforms";

export interface Source {
  chromeProfileId: string | null;
  isPrimary: boolean;
}

export interface ConnectionRecord {
  id: string;
  platform: string;
  status: string;
  method: string;
  externalId: string | null;
  conversationCount: number;
  label: string | null;
  displayName: string | null;
  handle: string | null;
  category: string | null;
  workspaceHint: string | null;
  sources: Source[];
}

export interface SlackWorkspace {
  domain: string | null;
  teamId: string | null;
}

export interface Instance {
  profileId: string;
  profileName: string | null;
  version: string | null;
  online: boolean;
  lastSeen: string | null;
  slackWorkspaces: SlackWorkspace[];
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const list = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? value.filter(isObject) : []);

export function readConnections(value: unknown): ConnectionRecord[] {
  const out: ConnectionRecord[] = [];
  for (const c of list(value)) {
    if (typeof c.id !== "string" || typeof c.platform !== "string") continue;
    const count = typeof c.conversationCount === "number" && Number.isFinite(c.conversationCount) ? c.conversationCount : 0;
    out.push({
      id: c.id,
      platform: c.platform,
      status: textOrNull(c.status) ?? "",
      method: textOrNull(c.method) ?? "",
      externalId: textOrNull(c.externalId),
      conversationCount: count,
      label: textOrNull(c.label),
      displayName: textOrNull(c.displayName),
      handle: textOrNull(c.handle),
      category: textOrNull(c.category),
      workspaceHint: textOrNull(c.workspaceHint),
      sources: list(c.sources).map((s) => ({
        chromeProfileId: textOrNull(s.chromeProfileId),
        isPrimary: s.isPrimary === true,
      })),
    });
  }
  return out;
}

// Instance files are written by the host from what the extension reported: `slackWorkspaces` may
// hold any JSON value, so only a list of objects counts and only text fields are kept.
export function readInstances(value: unknown): Instance[] {
  const out: Instance[] = [];
  for (const i of list(value)) {
    if (typeof i.profileId !== "string" || i.profileId === "") continue;
    out.push({
      profileId: i.profileId,
      profileName: textOrNull(i.profileName),
      version: textOrNull(i.version),
      online: i.online === true,
      lastSeen: textOrNull(i.lastSeen),
      slackWorkspaces: list(i.slackWorkspaces).map((w) => ({ domain: textOrNull(w.domain), teamId: textOrNull(w.teamId) })),
    });
  }
  return out;
}

export function readLabels(value: unknown): Record<string, string> {
  if (!isObject(value)) return {};
  return Object.fromEntries(Object.entries(value).filter((e): e is [string, string] => typeof e[1] === "string"));
}

// The form of a browser-profile id the host names its files by: letters, digits, "-" and "_"
// kept, everything else dropped, "default" when nothing is left. The extension may report an id
// either way ("Profile 1" or "Profile1"), so profiles are matched on this form.
export function safeProfileId(id: string): string {
  const kept = Array.from(id.normalize("NFC")).filter((c) => /[\p{L}\p{N}_-]/u.test(c)).join("");
  return kept === "" ? "default" : kept;
}

// "this Mac", "this computer": this machine in the texts that describe it, for its name.
export const thisMachine = (machine: string) => `this ${machine}`;

// The catalogue of platforms, in its fixed order. A blurb is made for the machine's name.
export type Method = "local" | "extension" | "api";
export interface CatalogueEntry {
  id: string;
  label: string;
  method: Method;
  sends: boolean;
  workspace: boolean;
  blurb(machine: string): string;
}

export const CATALOGUE: readonly CatalogueEntry[] = [
  { id: "instagram", label: "Instagram", method: "extension", sends: false, workspace: false, blurb: () => "Your Instagram DMs, read through the Zomet extension." },
  { id: "linkedin", label: "LinkedIn", method: "extension", sends: true, workspace: false, blurb: () => "LinkedIn messages, read through the Zomet extension." },
  { id: "slack", label: "Slack", method: "extension", sends: true, workspace: true, blurb: () => "One Slack workspace's DMs and channels, read through the extension." },
  { id: "whatsapp", label: "WhatsApp", method: "local", sends: true, workspace: false, blurb: (machine) => `Links ${thisMachine(machine)} as a WhatsApp companion device — nothing leaves the machine.` },
  {
    id: "x", label: "X", method: "api", sends: false, workspace: false,
    blurb: () => "X moved personal DMs to end-to-end-encrypted chat that a browser session can't read — Zomet connects X through the official API or a relay service instead.",
  },
  { id: "tinder", label: "Tinder", method: "extension", sends: false, workspace: false, blurb: () => "Tinder matches and messages, read through the Zomet extension." },
  { id: "imessage", label: "iMessage", method: "local", sends: true, workspace: false, blurb: (machine) => `Reads Messages directly from ${thisMachine(machine)}. Asks for Full Disk Access.` },
  { id: "email", label: "Gmail", method: "local", sends: true, workspace: false, blurb: () => "Reads your inbox via the local gog CLI — official Gmail API, nothing leaves the machine." },
  { id: "pelu", label: "Pelu", method: "extension", sends: false, workspace: false, blurb: () => "Pelu conversations, read through the Zomet extension." },
];

// The badge of how an entry reads, with the hint of where.
export function methodBadge(method: Method, machine: string): { text: string; hint: string } {
  if (method === "local") return { text: "local", hint: `on ${thisMachine(machine)}` };
  if (method === "extension") return { text: "extension", hint: "browser session" };
  return { text: "API", hint: "official X API or a relay service" };
}

export const sendBadge = (sends: boolean) =>
  sends
    ? { text: "↑ send", title: "Read + send (draft → approve → send)" }
    : { text: "read-only", title: "Read-only for now — sending not yet wired" };

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// Groups of connections.
export const liveConnections = (all: ConnectionRecord[]) => all.filter((c) => c.status !== "disconnected");

export function primarySource(c: ConnectionRecord): Source | undefined {
  return c.sources.find((s) => s.isPrimary) ?? c.sources[0];
}

// The profile a connection is fetched through: its primary source's profile, or "local".
export function sourceProfile(c: ConnectionRecord): string {
  return primarySource(c)?.chromeProfileId ?? "local";
}

export function isReconnect(c: ConnectionRecord): boolean {
  return (
    c.method === "extension" && c.platform !== "whatsapp" && c.sources.length === 0 &&
    (c.status === "needs_session" || c.externalId !== null)
  );
}

// A connection fulfilled on this machine (Messages, say, whose first sync failed) waits for
// nothing a browser can do, so it is never among the pending ones; its catalogue entry shows it.
export function groups(live: ConnectionRecord[]) {
  const sourced = live.filter((c) => c.sources.length > 0);
  const reconnect = live.filter(isReconnect);
  const pending = live.filter(
    (c) => c.sources.length === 0 && c.platform !== "whatsapp" && c.method !== "local" && !isReconnect(c),
  );
  return { sourced, reconnect, pending };
}

// Whether a catalogue entry shows among this machine's sources: a local or API source past
// "available".
export const shownAsLocal = (e: { entry: CatalogueEntry; state: EntryState }) =>
  e.entry.method !== "extension" && e.state.kind !== "available";

// The connections the view lists, which its count counts: those of the browser sections, of the
// groups that wait for a browser, and of the platforms this machine's sources show.
export function listedConnections(
  live: ConnectionRecord[],
  entries: { entry: CatalogueEntry; state: EntryState }[],
): ConnectionRecord[] {
  const { sourced, reconnect, pending } = groups(live);
  const shownHere = new Set(entries.filter(shownAsLocal).map((e) => e.entry.id));
  return live.filter(
    (c) =>
      shownHere.has(c.platform) || reconnect.includes(c) || pending.includes(c) ||
      (sourced.includes(c) && sourceProfile(c) !== "local"),
  );
}

export function whatsappLinked(sourced: ConnectionRecord[], phase: WhatsAppPhase): boolean {
  return (
    phase.name === "open" || phase.name === "syncing" ||
    sourced.some((c) => c.platform === "whatsapp" && sourceProfile(c) === "local" && c.status === "active")
  );
}

// The browser profiles the view lists: every instance, then every other profile that sources a
// connection, each once (matched on the safe form of the id). `id` is the id the store knows the
// profile by (a source's, when one exists) and is what the store's commands get.
export interface BrowserProfile {
  key: string;
  id: string;
  instance: Instance | null;
}

export function browserProfiles(instances: Instance[], sourced: ConnectionRecord[]): BrowserProfile[] {
  const byKey = new Map<string, BrowserProfile>();
  for (const instance of instances) {
    const key = safeProfileId(instance.profileId);
    if (!byKey.has(key)) byKey.set(key, { key, id: instance.profileId, instance });
  }
  for (const c of sourced) {
    const profile = sourceProfile(c);
    if (profile === "local") continue;
    const key = safeProfileId(profile);
    const known = byKey.get(key);
    if (!known) byKey.set(key, { key, id: profile, instance: null });
    else if (known.instance && known.id === known.instance.profileId) known.id = profile;
  }
  return [...byKey.values()];
}

export function labelFor(labels: Record<string, string>, key: string): string | undefined {
  for (const [id, label] of Object.entries(labels)) if (safeProfileId(id) === key) return label;
  return undefined;
}

export function profileDisplayName(profile: BrowserProfile, labels: Record<string, string>): string {
  return labelFor(labels, profile.key) || profile.instance?.profileName || profile.id;
}

export const connectionsOfProfile = (sourced: ConnectionRecord[], key: string) =>
  sourced.filter((c) => sourceProfile(c) !== "local" && safeProfileId(sourceProfile(c)) === key);

export function fetchablePlatforms(sourced: ConnectionRecord[], key: string): string[] {
  return [...new Set(connectionsOfProfile(sourced, key).map((c) => c.platform))].filter((p) => p !== "imessage");
}

// The state of a catalogue entry.
export type Kind = "active" | "needs_session" | "linking" | "relink" | "waiting" | "pending" | "available";
export interface EntryState {
  kind: Kind;
  text: string;
  count: number;
}

export interface RootState {
  imessageEnabled: boolean;
  emailEnabled: boolean;
  phase: WhatsAppPhase;
}

// `messagesWait` is what Messages waits for before it can read (see messagesWait in access.ts),
// null when it can read: turned on, it is connected only then.
export function entryState(
  entry: CatalogueEntry,
  live: ConnectionRecord[],
  root: RootState,
  machine: string,
  messagesWait: string | null,
): EntryState {
  const own = live.filter((c) => c.platform === entry.id);
  const n = own.reduce((sum, c) => sum + c.conversationCount, 0);
  const state = (kind: Kind, text: string): EntryState => ({ kind, text, count: n });
  const counted = (otherwise: string) => (n > 0 ? `${n} conversations` : otherwise);
  const here = `on ${thisMachine(machine)}`;
  if (entry.id === "imessage") {
    if (!root.imessageEnabled) return state("available", here);
    return messagesWait === null ? state("active", counted("connected")) : state("waiting", messagesWait);
  }
  if (entry.id === "email")
    return own.some((c) => c.status === "active") || root.emailEnabled
      ? state("active", counted("connected"))
      : state("available", "via the gog CLI");
  if (entry.id === "whatsapp") {
    const phase = root.phase.name;
    if (phase === "syncing") return state("active", counted("syncing recent messages…"));
    if (whatsappLinked(groups(live).sourced, root.phase)) return state("active", counted("linked"));
    if (phase === "qr") return state("linking", "scan the QR code");
    if (phase === "connecting") return state("linking", "connecting…");
    if (phase === "relink") return state("relink", "device unlinked");
    return state("available", here);
  }
  if (entry.method === "api")
    return own.some((c) => c.status === "active") ? state("active", counted("connected")) : state("available", "via the X API");
  if (own.length === 0) return state("available", "via the Zomet extension");
  if (own.some((c) => c.status === "needs_session"))
    return state("needs_session", n > 0 ? `${n} conversations · reconnect in Chrome` : "reconnect in Chrome");
  if (own.some((c) => c.status === "active")) {
    const withSources = own.filter((c) => c.sources.length > 0).length;
    const workspaces = entry.workspace && withSources > 1 ? ` · ${withSources} workspaces` : "";
    return state("active", `${n} conversations${workspaces}`);
  }
  return state("pending", "waiting for first fetch");
}

const RANK: Record<Kind, number> = { active: 0, needs_session: 1, linking: 1, relink: 1, waiting: 1, pending: 2, available: 3 };

// Entries by kind (stable, so equal ranks keep catalogue order).
export function sortedByKind<T extends { state: EntryState }>(entries: T[]): T[] {
  return [...entries].sort((a, b) => RANK[a.state.kind] - RANK[b.state.kind]);
}

export const ACTION_WORDS: Record<Kind, string> = {
  active: "Manage",
  needs_session: "Reconnect",
  available: "Set up",
  linking: "Continue",
  relink: "Continue",
  waiting: "Continue",
  pending: "Continue",
};

export const dotOf = (kind: Kind): "green" | "amber" | null =>
  kind === "active" ? "green" : kind === "needs_session" || kind === "linking" || kind === "relink" || kind === "waiting" ? "amber" : null;

// Cards and detail.
const STATUS_LABELS: Record<string, { label: string; background: string; colour: string }> = {
  pending: { label: "waiting for first fetch", background: "#2e2512", colour: "#d8a657" },
  active: { label: "active", background: "#13301f", colour: "#4cc97f" },
  needs_session: { label: "needs Chrome session", background: "#2e2512", colour: "#d8a657" },
  disconnected: { label: "disconnected", background: "#222", colour: "#888" },
};
export const statusStyle = (status: string) => STATUS_LABELS[status] ?? STATUS_LABELS.active;

export const TAGS = ["work", "personal", "side-project"] as const;
const TAG_COLOURS: Record<string, { background: string; colour: string }> = {
  work: { background: "#1e3a5f", colour: "#60a5fa" },
  personal: { background: "#3b1f3b", colour: "#e879f9" },
  "side-project": { background: "#2d3a1e", colour: "#a3e635" },
};
export const tagColours = (tag: string) => TAG_COLOURS[tag] ?? null;

// One field of a connection's update from the detail page: null keeps what is stored (the field
// was not changed, or nothing was ever set and nothing is now); "" clears a stored label or tag,
// so the clearing survives the reload; any other text replaces it. A missing value counts as "".
export function fieldUpdate(stored: string | null, next: string): string | null {
  return next === (stored ?? "") ? null : next;
}

// The update that choosing `tag` sends: choosing the chosen tag again un-chooses it, and an
// unsaved edit of the label field goes along.
export function tagChoiceUpdate(c: ConnectionRecord, labelText: string, tag: string) {
  return {
    label: fieldUpdate(c.label, labelText.trim()),
    category: fieldUpdate(c.category, c.category === tag ? "" : tag),
  };
}

// The update that saving the label field sends, or null when its trimmed text is the stored label.
export function labelSaveUpdate(c: ConnectionRecord, labelText: string) {
  const label = fieldUpdate(c.label, labelText.trim());
  return label === null ? null : { label, category: null };
}

export function connectionTitle(c: ConnectionRecord): string {
  return c.label || c.displayName || c.handle || platformName(c.platform);
}

// The card's status chip.
export function cardStatusText(c: ConnectionRecord): string {
  const n = c.conversationCount;
  if (c.status === "active") return n > 0 ? `${n} conversations` : "active";
  if (c.status === "needs_session" && n > 0) return `${n} conversations · ${statusStyle(c.status).label}`;
  return statusStyle(c.status).label;
}

// The detail's status chip.
export const detailStatusText = (c: ConnectionRecord) =>
  c.status === "active" && c.conversationCount > 0 ? `${c.conversationCount} conversations` : statusStyle(c.status).label;

// A profile's name as the cards show it: this machine for none or "local", else the instance's
// name, else the id.
export function profileName(profile: string | null, instances: Instance[], machine: string): string {
  if (profile === null || profile === "local") return thisMachine(machine);
  const key = safeProfileId(profile);
  return instances.find((i) => safeProfileId(i.profileId) === key)?.profileName || profile;
}

export const instanceOf = (profile: string, instances: Instance[]) => {
  const key = safeProfileId(profile);
  return instances.find((i) => safeProfileId(i.profileId) === key) ?? null;
};

// "also in …": the other sources' profile names, or nothing.
export function alsoIn(c: ConnectionRecord, instances: Instance[], machine: string): string | null {
  const primary = primarySource(c);
  const others = c.sources.filter((s) => s !== primary && s.chromeProfileId !== null);
  return others.length > 0 ? `also in ${others.map((s) => profileName(s.chromeProfileId, instances, machine)).join(", ")}` : null;
}

export type Hint = { tone: "accent" | "amber"; text: string };

// Where a Slack connection's workspace is signed in, from what the instances report.
export function slackHint(c: ConnectionRecord, instances: Instance[]): Hint | null {
  if (c.platform !== "slack" || !c.workspaceHint) return null;
  const hint = c.workspaceHint.toLowerCase();
  const reporting = instances.filter((i) => i.slackWorkspaces.length > 0);
  if (reporting.length === 0) return null;
  const name = (i: Instance) => i.profileName || i.profileId;
  const match = reporting.find((i) =>
    i.slackWorkspaces.some((w) => w.domain === hint || (w.teamId !== null && w.teamId === c.externalId)),
  );
  if (match)
    return { tone: "accent", text: `signed in on ${name(match)}${match.online ? " — Fetch to bind it" : " (offline)"}` };
  const domains = [...new Set(reporting.flatMap((i) => i.slackWorkspaces.map((w) => w.domain)).filter((d) => d !== null))];
  const signedInto = domains.length > 0 ? ` — signed into ${domains.slice(0, 4).join(", ")}` : "";
  return { tone: "amber", text: `not signed into “${c.workspaceHint}” in ${reporting.map(name).join(", ")}${signedInto}` };
}

export const removalToast = (r: { connectionsRemoved?: unknown; conversationsRemoved?: unknown }) => {
  const count = (v: unknown) => (typeof v === "number" ? v : 0);
  return `Removed browser · deleted ${plural(count(r.connectionsRemoved), "connection")} + ${plural(count(r.conversationsRemoved), "conversation")}`;
};

// Activity lines. `ts` may be a number (milliseconds) or a text; anything else shows no time.
export interface ActivityLine {
  time: string;
  action: string;
  tone: "error" | "accent" | "dim";
  rest: string;
}

export function activityLine(value: unknown, timeOfDay: (ms: number) => string): ActivityLine | null {
  if (!isObject(value)) return null;
  const ms = typeof value.ts === "number" ? value.ts : typeof value.ts === "string" ? Date.parse(value.ts) : NaN;
  const action = typeof value.action === "string" ? value.action : "";
  const error = value.error === undefined || value.error === null ? null : String(value.error);
  let rest = "";
  if (typeof value.platform === "string") rest += `${value.platform} `;
  if (typeof value.count === "number") rest += `· ${value.count} msgs `;
  if (value.merged === false) rest += "· not merged ";
  if (error !== null) rest += `· ${error} `;
  if (value.note !== undefined && value.note !== null) rest += `· ${String(value.note)}`;
  return {
    time: Number.isFinite(ms) ? timeOfDay(ms) : "",
    action,
    tone: error !== null ? "error" : action.includes("done") ? "accent" : "dim",
    rest: rest.trimEnd(),
  };
}

// Whether a Gmail address has an active connection.
export const addressConnected = (address: string, connections: ConnectionRecord[]) =>
  connections.some(
    (c) => c.platform === "email" && c.status === "active" && c.externalId?.toLowerCase() === address.toLowerCase(),
  );
