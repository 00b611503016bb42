// The Inbox tab: the approval queue, then every conversation newest first (or only those
// waiting for the user's reply), or the empty state or first-run panel, then the excluded ones.
import { useMemo } from "react";
import { ApprovalQueue } from "../components/ApprovalQueue";
import { ConversationRow, ExcludedRow, type RowActions } from "../components/ConversationRow";
import { OnboardingPanel } from "../components/OnboardingPanel";
import { useAwaitingAccess } from "../hooks/useAwaitingAccess";
import { useConversationTotal } from "../hooks/useConversationTotal";
import { useGrowingCount } from "../hooks/useGrowingCount";
import type { ConversationsDocument } from "../rules/document";
import { emptyInbox, recipientNames, shownNote, type InboxEntries, type InboxLists } from "../rules/inbox";
import { shortRelativeTime } from "../rules/time";

const ROW_BATCH = 100;

export interface InboxViewProps {
  doc: ConversationsDocument;
  entries: InboxEntries;
  lists: InboxLists;
  needsReplyOnly: boolean;
  highlightKey: string | null;
  now: number;
  // Some connection is live or WhatsApp pairing has begun.
  liveSources: boolean;
  // Messages is turned on.
  messagesOn: boolean;
  syncing: boolean;
  actions: RowActions & {
    syncNow: () => void;
    showAll: () => void;
    goConnections: () => void;
    messagesTurnedOn: () => void;
  };
}

export function InboxView(props: InboxViewProps) {
  const { doc, entries, lists, needsReplyOnly, highlightKey, now, actions } = props;
  const noConversations = entries.active.length === 0;
  const access = useAwaitingAccess(noConversations && props.messagesOn);
  const list = needsReplyOnly ? lists.needsReply : lists.byActivity;
  // Rows are drawn a batch at a time as the list scrolls, always far enough for the row to ring.
  const { count, sentinel } = useGrowingCount(ROW_BATCH);
  const highlighted = highlightKey === null ? -1 : list.findIndex((e) => e.key === highlightKey);
  const drawn = list.slice(0, Math.max(count, highlighted + 1));
  const recipientName = useMemo(() => recipientNames(entries), [entries]);
  const total = useConversationTotal(doc);
  const note = shownNote(doc, total);

  let content;
  const empty = emptyInbox(props.liveSources, props.messagesOn, access.waiting);
  if (noConversations) {
    content =
      empty === "asking" ? null : empty === "empty-state" ? (
        <div className="empty" data-testid="empty-state">
          <div className="empty-title">No messages yet.</div>
          <div className="empty-text">They'll show up here as your sources sync.</div>
          <div className="buttons">
            <button className="button" onClick={actions.syncNow} disabled={props.syncing}>
              {props.syncing ? "Syncing…" : "↻ Sync now"}
            </button>
            <button className="button" onClick={actions.goConnections}>Set up connections →</button>
          </div>
        </div>
      ) : (
        <OnboardingPanel
          goConnections={actions.goConnections}
          messagesTurnedOn={actions.messagesTurnedOn}
          awaitingAccess={access.settle}
        />
      );
  } else if (list.length === 0) {
    content = (
      <div className="empty" data-testid="caught-up">
        <div className="empty-title">Nothing needs a reply.</div>
        <div className="empty-text">You're all caught up — the full stream is still here.</div>
        <button className="button" onClick={actions.showAll}>Show all messages</button>
      </div>
    );
  } else {
    content = (
      <div className="rows" data-testid="conversation-list">
        {drawn.map((entry) => (
          <ConversationRow
            key={entry.key}
            entry={entry}
            doc={doc}
            self={entries.self}
            time={shortRelativeTime(entry.activityAt, now)}
            highlighted={entry.key === highlightKey}
            actions={actions}
          />
        ))}
        {drawn.length < list.length && <div ref={sentinel} className="more-rows" />}
      </div>
    );
  }

  return (
    <div className="inbox">
      <ApprovalQueue recipientName={recipientName} />
      {note !== null && (
        <div className="shown-note small dim" data-testid="shown-note">
          {note}
        </div>
      )}
      {content}
      {entries.excluded.length > 0 && (
        <section className="excluded-section" data-testid="excluded-section">
          <div className="section-head">
            Excluded <span className="count">{entries.excluded.length}</span>
          </div>
          {entries.excluded.map((entry) => (
            <ExcludedRow key={entry.key} entry={entry} actions={actions} />
          ))}
        </section>
      )}
    </div>
  );
}
