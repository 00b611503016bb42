// The approval queue's rules: what a card says about its action, the order of the calls that
// approve it and how the approval ended, and which cards the queue shows.

// The fields of an actions record that the queue reads (snake_case, as the ledger stores them).
export interface ProposedAction {
  id: string;
  created_by?: string | null;
  type?: string | null;
  source_platform?: string | null;
  source_conversation_id?: string | null;
  target_ref?: string | null;
  payload?: string | null;
  status?: string | null;
  error?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// The name the Inbox shows for a conversation of a platform, or null for one it does not hold.
export type RecipientName = (platform: string, conversationId: string) => string | null;

// "agent · reply → Anna": the target (else the action's conversation) named as the Inbox names
// that conversation, the target as it is stored where the Inbox holds no such conversation, and
// "no recipient given" where the action names none.
export function actionLine(a: ProposedAction, recipientName: RecipientName): string {
  const target = a.target_ref || a.source_conversation_id || "";
  const head = `${a.created_by ?? ""} · ${a.type ?? ""}`;
  if (target === "") return `${head} → no recipient given`;
  const name = a.source_platform ? recipientName(a.source_platform, target) : null;
  return `${head} → ${name ?? target}`;
}

// The platform whose glyph the card shows: the action's own, else Pelu's.
export const actionPlatform = (a: ProposedAction) => a.source_platform ?? "pelu";

// What the card's text area shows: what the user typed, else the stored payload as it is now.
export const cardText = (a: ProposedAction, typed: string | undefined) => typed ?? a.payload ?? "";

const failureText = (failure: unknown) => (typeof failure === "string" ? failure : String(failure));

// What a card whose action failed in its channel says: "Not sent: " and the ledger's reason.
export const notSentText = (a: ProposedAction) => (a.error ? `Not sent: ${a.error}` : "Not sent");

// How an approval ended: handed over (sent, queued for the browser, or only marked approved);
// refused, the action left as it was; or failed, the action now "failed" in the ledger with the
// channel's reason.
export type Approval =
  | { kind: "handed-over" }
  | { kind: "refused"; text: string }
  | { kind: "failed"; text: string };

// The ledger record an approval answers, as outside input: an object with a string id.
function answeredAction(value: unknown): ProposedAction | null {
  if (typeof value !== "object" || value === null) return null;
  const a = value as ProposedAction;
  return typeof a.id === "string" ? a : null;
}

// Approves an action, first saving the user's text when it differs from the stored payload. A
// failed save stops the approval (else the unedited text would be sent); an approval the back end
// answers with a "failed" action (no browser can carry it, say) is no send, and says why.
export async function approveWithText(
  invoke: Invoke,
  action: ProposedAction,
  typed: string | undefined,
): Promise<Approval> {
  if (typed !== undefined && typed !== (action.payload ?? "")) {
    try {
      await invoke("update_action_payload", { id: action.id, payload: typed });
    } catch (failure) {
      return { kind: "refused", text: failureText(failure) };
    }
  }
  let answer: unknown;
  try {
    answer = await invoke("approve_action", { id: action.id, approve: true });
  } catch (failure) {
    return { kind: "refused", text: failureText(failure) };
  }
  const answered = answeredAction(answer);
  if (answered?.status === "failed")
    return { kind: "failed", text: notSentText(answered) };
  return { kind: "handed-over" };
}

// The setting that keeps which failed actions the user put away: a JSON object of action id to
// the action's updated_at when it was put away, so an action that fails again later shows again.
export const DISMISSED_SETTING = "dismissed_failed_actions";
export type Dismissed = Record<string, string>;

// The setting's stored text as outside input: only text values count; anything else is none.
export function readDismissed(value: unknown): Dismissed {
  if (typeof value !== "string") return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return {};
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
  return Object.fromEntries(Object.entries(parsed).filter((e): e is [string, string] => typeof e[1] === "string"));
}

// The failed actions the queue shows: those not put away in their present failure.
export const shownFailed = (failed: ProposedAction[], dismissed: Dismissed) =>
  failed.filter((a) => dismissed[a.id] !== (a.updated_at ?? ""));

// The setting after putting `action` away: it, and the earlier entries of actions that are still
// failed (the others are of no use any more, so the setting does not grow without end).
export function dismissing(dismissed: Dismissed, action: ProposedAction, failed: ProposedAction[]): Dismissed {
  const stillFailed = new Set(failed.map((a) => a.id));
  const kept = Object.entries(dismissed).filter(([id]) => stillFailed.has(id) && id !== action.id);
  return { ...Object.fromEntries(kept), [action.id]: action.updated_at ?? "" };
}

// The cards the queue shows: the proposed actions and the failed ones as the ledger lists them,
// newest first. Actions made in the same second keep one order by id whatever their status: a
// card whose approval failed stays where it was, and the button under the pointer is still its own.
export function queueCards(proposed: ProposedAction[], failed: ProposedAction[]): ProposedAction[] {
  const listed = new Set(proposed.map((a) => a.id));
  const cards = [...proposed, ...failed.filter((a) => !listed.has(a.id))];
  const key = (a: ProposedAction) => [a.created_at ?? "", a.id] as const;
  return cards.sort((a, b) => {
    const [createdA, idA] = key(a);
    const [createdB, idB] = key(b);
    if (createdA !== createdB) return createdA < createdB ? 1 : -1;
    return idA < idB ? -1 : idA > idB ? 1 : 0;
  });
}
