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
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// "agent · reply → +4917012345", the target falling back to the conversation, then to nothing.
export function actionLine(a: ProposedAction): string {
  const target = a.target_ref ?? a.source_conversation_id ?? "";
  return `${a.created_by ?? ""} · ${a.type ?? ""} → ${target}`;
}

// The platform whose glyph the card shows: the action's own, else Pelu's.
export const actionPlatform = (a: ProposedAction) => a.source_platform ?? "pelu";

// What the card's text area shows: what the user typed, else the stored payload as it is now.
export const cardText = (a: ProposedAction, typed: string | undefined) => typed ?? a.payload ?? "";

const failureText = (failure: unknown) => (typeof failure === "string" ? failure : String(failure));

// How an approval ended: handed over (sent, queued for the browser, or only marked approved);
// refused, the action left as it was; or failed, the action now "failed" in the ledger with the
// channel's reason.
export type Approval =
  | { kind: "handed-over" }
  | { kind: "refused"; text: string }
  | { kind: "failed"; action: ProposedAction; text: string };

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
    return { kind: "failed", action: answered, text: answered.error ? `Not sent: ${answered.error}` : "Not sent" };
  return { kind: "handed-over" };
}

// The cards the queue shows: the proposed actions as listed, and the actions whose approval
// failed while the queue was shown (they are no longer proposed, so no listing brings them),
// newest first as the listing orders them. Actions made in the same second keep one order by id
// whatever their status: a card whose approval failed stays where it was, and the button under the
// pointer is still its own.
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
