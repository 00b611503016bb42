// The proposed actions at the top of the Inbox: each card's text can be edited, then approved
// and sent, or rejected. Polled every 2.5 s while shown; with nothing proposed it shows nothing.
import { useCallback, useState } from "react";
import { invoke } from "../bridge";
import { usePoll } from "../hooks/usePoll";
import { actionLine, actionPlatform, approveWithText, cardText, type ProposedAction } from "../rules/approval";
import { PlatformGlyph } from "./PlatformGlyph";

export function ApprovalQueue() {
  const [actions, setActions] = useState<ProposedAction[]>([]);
  // What the user typed, by action id; a card without an entry shows the stored payload.
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [errors, setErrors] = useState<Record<string, string>>({});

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
  const approve = (a: ProposedAction) => run(a.id, () => approveWithText(invoke, a, typed[a.id]));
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

  if (actions.length === 0) return null;
  return (
    <section className="queue" data-testid="approval-queue">
      <div className="section-head">
        <span className="dot" /> Drafts · pending approval <span className="count">{actions.length}</span>
      </div>
      {actions.map((a) => (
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
            <button className="button" disabled={busy.has(a.id)} onClick={() => reject(a)}>
              Reject
            </button>
          </div>
        </div>
      ))}
    </section>
  );
}
