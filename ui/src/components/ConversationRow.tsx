// One conversation of the Inbox: clicking the row, or Enter or Space on it, opens the
// conversation's own application; the buttons change its status, pull more messages or open its
// person, without opening the link.
import { memo, useMemo, useState, type KeyboardEvent, type MouseEvent } from "react";
import { errorText, openUrl } from "../bridge";
import { previewLines } from "../rules/conversations";
import type { ConversationsDocument } from "../rules/document";
import type { InboxEntry } from "../rules/inbox";
import { conversationLink, shellOpens } from "../rules/links";
import { platformColour, platformName } from "../rules/platforms";
import type { SelfContext } from "../rules/conversations";
import { PlatformGlyph } from "./PlatformGlyph";
import { Preview } from "./Preview";

export interface RowActions {
  setStatus: (c: { platform: string; conversationId: string }, status: string) => void;
  pull: (c: { platform: string; conversationId: string }) => void;
  purge: (c: { platform: string; conversationId: string }) => void;
  openPerson: (c: { platform: string; conversationId: string }) => void;
  showToast: (text: string, ms: number) => void;
}

const target = (e: InboxEntry) => ({ platform: e.conversation.platform, conversationId: e.conversation.conversationId });

// A button of the row; one that does not apply to the row's status keeps its room, unseen and out
// of reach, so the buttons beside it stay where they were when a press changes the status.
function RowButton({ title, label, onPress, applies = true }: { title?: string; label: string; onPress: () => void; applies?: boolean }) {
  const press = (event: MouseEvent) => {
    event.stopPropagation();
    onPress();
  };
  return applies ? (
    <button className="row-button" title={title} onClick={press}>
      {label}
    </button>
  ) : (
    <button className="row-button" style={{ visibility: "hidden" }} aria-hidden tabIndex={-1} disabled>
      {label}
    </button>
  );
}

interface RowProps {
  entry: InboxEntry;
  doc: ConversationsDocument;
  self: SelfContext;
  time: string;
  highlighted: boolean;
  actions: RowActions;
}

export const ConversationRow = memo(function ConversationRow({ entry, doc, self, time, highlighted, actions }: RowProps) {
  const c = entry.conversation;
  const link = useMemo(() => conversationLink(c, doc), [c, doc]);
  const lines = useMemo(() => previewLines(c, self), [c, self]);
  const status = typeof c.status === "string" ? c.status : "inbox";
  // A link the shell will not open, or one that fails to open, is told rather than dropped.
  const open = () => {
    if (link === null) return;
    if (!shellOpens(link)) {
      actions.showToast(`Opening this conversation needs the ${platformName(c.platform)} app, which Zomet cannot start`, 4000);
      return;
    }
    openUrl(link).catch((failure) => actions.showToast(`The conversation did not open: ${errorText(failure)}`, 4000));
  };
  // Keys pressed on one of the row's own buttons are that button's.
  const openByKey = (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
    event.preventDefault();
    open();
  };
  // A row with a link is a button that opens it; the others open nothing and are no stop for
  // the keyboard beyond their own buttons.
  const asButton = link !== null ? { role: "button", tabIndex: 0, "aria-label": `Open ${entry.title}`, onKeyDown: openByKey } : {};
  return (
    <div
      className={`row${link !== null ? " linked" : ""}${highlighted ? " highlighted" : ""}`}
      data-conversation-key={entry.key}
      data-testid="conversation-row"
      onClick={open}
      {...asButton}
    >
      <div className="row-line">
        <PlatformGlyph platform={c.platform} size={15} />
        <span className="row-title">{entry.title}</span>
        {entry.unread && <span className="unread">{String(c.unreadCount)}</span>}
        {entry.yourTurn && <span className="chip turn">your turn</span>}
        {status !== "inbox" && <span className="chip status">{status}</span>}
        <span className="row-time">{time}</span>
        <span className="row-buttons">
          <RowButton label="◐ Person" title="Open this person — all their conversations across platforms" onPress={() => actions.openPerson(target(entry))} />
          <RowButton
            label="Read"
            title="Mark read — acknowledged, drops out of Needs reply"
            applies={status !== "read" && status !== "done"}
            onPress={() => actions.setStatus(target(entry), "read")}
          />
          <RowButton
            label="Done"
            title="Mark done — handled, drops out of Needs reply"
            applies={status !== "done"}
            onPress={() => actions.setStatus(target(entry), "done")}
          />
          <RowButton label="Pull" title="Pull more messages for this conversation" onPress={() => actions.pull(target(entry))} />
          <RowButton
            label="Restore"
            title="Return this conversation to Inbox logic"
            applies={status === "done" || status === "read" || status === "snoozed"}
            onPress={() => actions.setStatus(target(entry), "inbox")}
          />
          <RowButton label="Exclude" title="Exclude this conversation from Zomet" onPress={() => actions.setStatus(target(entry), "excluded")} />
        </span>
      </div>
      <Preview lines={lines} />
    </div>
  );
});

// Purging deletes, so it asks once: the first press arms it in its own place, the second purges.
export function ExcludedRow({ entry, actions }: { entry: InboxEntry; actions: RowActions }) {
  const platform = entry.conversation.platform;
  const [purgeArmed, setPurgeArmed] = useState(false);
  return (
    <div className="row excluded" data-conversation-key={entry.key} data-testid="excluded-row">
      <div className="row-line">
        <PlatformGlyph platform={platform} size={15} />
        <span className="row-title dim">{entry.title}</span>
        <span className="chip" style={{ color: platformColour(platform), borderColor: platformColour(platform) }}>
          excluded
        </span>
        <span className="row-buttons">
          <RowButton label="Restore" onPress={() => actions.setStatus(target(entry), "inbox")} />
          {purgeArmed ? (
            <>
              <RowButton
                label="Click again to purge"
                onPress={() => {
                  setPurgeArmed(false);
                  actions.purge(target(entry));
                }}
              />
              <RowButton label="cancel" onPress={() => setPurgeArmed(false)} />
            </>
          ) : (
            <RowButton
              label="Purge local data"
              title="Delete this conversation's local messages and non-contact People from Zomet"
              onPress={() => setPurgeArmed(true)}
            />
          )}
        </span>
      </div>
    </div>
  );
}
