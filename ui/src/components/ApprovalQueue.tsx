// The proposed actions at the top of the Inbox: each card's text can be edited, then approved
// and sent, or rejected. Polled every 2.5 s while shown; with nothing proposed it shows nothing.
// An action that failed in its channel keeps its card with the reason, as the ledger lists it
// (so it is there after a tab change or a restart), to be approved again or put away; what was
// put away is kept in a setting.
import { useCallback, useEffect, useState } from "react";
import { errorText, invoke } from "../bridge";
import { usePoll } from "../hooks/usePoll";
import {
  actionLine,
  actionPlatform,
  approveWithText,
  cardText,
  dismissing,
  DISMISSED_SETTING,
  notSentText,
  queueCards,
  readDismissed,
  shownFailed,
  type Dismissed,
  type ProposedAction,
  type RecipientName,
} from "../rules/approval";
import { PlatformGlyph } from "./PlatformGlyph";

// As many failed actions as the queue lists; older ones stay in the ledger.
const FAILED_LIMIT = 200;

export function ApprovalQueue({ recipientName }: { recipientName: RecipientName }) {
  const [actions, setActions] = useState<ProposedAction[]>([]);
  const [failed, setFailed] = useState<ProposedAction[]>([]);
  // The failed actions put away; null until the setting was read, so none flashes up meanwhile.
  const [dismissed, setDismissed] = useState<Dismissed | null>(null);
  // What the user typed, by action id; a card without an entry shows the stored payload.
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [errors, setErrors] = useState<Record<string, string>>({});

  const load = useCallback(
    () =>
      Promise.all([
        invoke<ProposedAction[]>("list_actions", { status: "proposed", limit: 50 }),
        invoke<ProposedAction[]>("list_actions", { status: "failed", limit: FAILED_LIMIT }),
      ]).then(([proposed, failedNow]) => {
        if (Array.isArray(proposed)) setActions(proposed);
        if (Array.isArray(failedNow)) setFailed(failedNow);
      }),
    [],
  );
  usePoll(load, 2500);
  useEffect(() => {
    invoke<string | null>("get_setting", { key: DISMISSED_SETTING })
      .then((value) => setDismissed(readDismissed(value)))
      .catch(() => setDismissed({}));
  }, []);

  const run = async (id: string, work: () => Promise<string | null>) => {
    setBusy((b) => new Set(b).add(id));
    const error = await work();
    setErrors(({ [id]: _, ...rest }) => (error === null ? rest : { ...rest, [id]: error }));
    await load().catch(() => {});
    setBusy((b) => {
      const next = new Set(b);
      next.delete(id);
      return next;
    });
  };
  const approve = (a: ProposedAction) =>
    run(a.id, async () => {
      const outcome = await approveWithText(invoke, a, typed[a.id]);
      return outcome.kind === "handed-over" ? null : outcome.text;
    });
  const reject = (a: ProposedAction) =>
    run(a.id, () =>
      invoke("approve_action", { id: a.id, approve: false }).then(
        () => null,
        (failure) => {
          console.warn("rejection refused", failure);
          return null;
        },
      ),
    );
  const dismiss = (a: ProposedAction) =>
    run(a.id, async () => {
      const next = dismissing(dismissed ?? {}, a, failed);
      try {
        await invoke("set_setting", { key: DISMISSED_SETTING, value: JSON.stringify(next) });
      } catch (failure) {
        return errorText(failure);
      }
      setDismissed(next);
      return null;
    });

  const cards = queueCards(actions, dismissed === null ? [] : shownFailed(failed, dismissed));
  if (cards.length === 0) return null;
  return (
    <section className="queue" data-testid="approval-queue">
      <div className="section-head">
        <span className="dot" /> Drafts · pending approval <span className="count">{cards.length}</span>
      </div>
      {cards.map((a) => {
        const isFailed = a.status === "failed";
        const error = errors[a.id] ?? (isFailed ? notSentText(a) : undefined);
        return (
          <div key={a.id} className="card action-card" data-action-id={a.id}>
            <div className="action-line">
              <PlatformGlyph platform={actionPlatform(a)} size={15} />
              <span className="mono small">{actionLine(a, recipientName)}</span>
            </div>
            <textarea
              className="action-text"
              value={cardText(a, typed[a.id])}
              onChange={(e) => setTyped((t) => ({ ...t, [a.id]: e.target.value }))}
            />
            {error !== undefined && (
              <div className="card-error" role="alert">
                {error}
              </div>
            )}
            <div className="buttons">
              <button className="button accent" disabled={busy.has(a.id)} onClick={() => approve(a)}>
                Approve &amp; send
              </button>
              {isFailed ? (
                <button
                  className="button"
                  title="Take this card off the list; the ledger keeps the action as failed"
                  disabled={busy.has(a.id)}
                  onClick={() => dismiss(a)}
                >
                  Dismiss
                </button>
              ) : (
                <button className="button" disabled={busy.has(a.id)} onClick={() => reject(a)}>
                  Reject
                </button>
              )}
            </div>
          </div>
        );
      })}
    </section>
  );
}
