// The approval queue's rules: what a card says about its action, and the order of the calls
// that approve it.

// The fields of an actions record that the queue reads (snake_case, as the ledger stores them).
export interface ProposedAction {
  id: string;
  created_by?: string | null;
  type?: string | null;
  source_platform?: string | null;
  source_conversation_id?: string | null;
  target_ref?: string | null;
  payload?: string | null;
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

// Approves an action, first saving the user's text when it differs from the stored payload.
// Answers null when approved, else the error text for the card: a failed save stops the approval
// (else the unedited text would be sent), and a refused approval leaves the action as it was,
// so the card stays and says why.
export async function approveWithText(
  invoke: Invoke,
  action: ProposedAction,
  typed: string | undefined,
): Promise<string | null> {
  if (typed !== undefined && typed !== (action.payload ?? "")) {
    try {
      await invoke("update_action_payload", { id: action.id, payload: typed });
    } catch (failure) {
      return failureText(failure);
    }
  }
  try {
    await invoke("approve_action", { id: action.id, approve: true });
  } catch (failure) {
    return failureText(failure);
  }
  return null;
}
