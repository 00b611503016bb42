// The proposed actions at the top of the Inbox: each card's text can be edited, then approved
// and sent, or rejected. Polled every 2.5 s while shown; with nothing proposed it shows nothing.
// An approval that failed keeps its card with the reason, to be approved again or put away.
import { useCallback, useState } from "react";
import { invoke } from "../bridge";
import { usePoll } from "../hooks/usePoll";
import {
  actionLine,
  actionPlatform,
  approveWithText,
  cardText,
  queueCards,
  type ProposedAction,
} from "../rules/approval";
import { PlatformGlyph } from "./PlatformGlyph";

export function ApprovalQueue() {
  const [actions, setActions] = useState<ProposedAction[]>([]);
  // What the user typed, by action id; a card without an entry shows the stored payload.
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [errors, setErrors] = useState<Record<string, string>>({});
  // The actions whose approval failed here, by id, as the approval answered them.
  const [failed, setFailed] = useState<Record<string, ProposedAction>>({});

  const load = useCallback(
    () =>
      invoke<ProposedAction[]>("list_actions", { status: "proposed", limit: 50 }).then((list) => {
        if (Array.isArray(list)) setActions(list);
      }),
    [],
  );
  usePoll(load, 2500);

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
  const forget = (id: string) => setFailed(({ [id]: _, ...rest }) => rest);
  const approve = (a: ProposedAction) =>
    run(a.id, async () => {
      const outcome = await approveWithText(invoke, a, typed[a.id]);
      if (outcome.kind === "refused") return outcome.text;
      if (outcome.kind === "handed-over") {
        forget(a.id);
        return null;
      }
      setFailed((f) => ({ ...f, [a.id]: outcome.action }));
      return outcome.text;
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
  const dismiss = (a: ProposedAction) => {
    forget(a.id);
    setErrors(({ [a.id]: _, ...rest }) => rest);
  };

  const cards = queueCards(actions, Object.values(failed));
  if (cards.length === 0) return null;
  return (
    <section className="queue" data-testid="approval-queue">
      <div className="section-head">
        <span className="dot" /> Drafts · pending approval <span className="count">{cards.length}</span>
      </div>
      {cards.map((a) => (
        <div key={a.id} className="card action-card" data-action-id={a.id}>
          <div className="action-line">
            <PlatformGlyph platform={actionPlatform(a)} size={15} />
            <span className="mono small">{actionLine(a)}</span>
          </div>
          <textarea
            className="action-text"
            value={cardText(a, typed[a.id])}
            onChange={(e) => setTyped((t) => ({ ...t, [a.id]: e.target.value }))}
          />
          {errors[a.id] !== undefined && (
            <div className="card-error" role="alert">
              {errors[a.id]}
            </div>
          )}
          <div className="buttons">
            <button className="button accent" disabled={busy.has(a.id)} onClick={() => approve(a)}>
              Approve &amp; send
            </button>
            {a.id in failed ? (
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
      ))}
    </section>
  );
}
