// The Inbox's toolbar in the header: the "Needs reply" filter and the platform chips.
import { platformName } from "../rules/platforms";

export interface InboxToolbarProps {
  needsReplyOnly: boolean;
  needsReplyCount: number;
  chips: string[];
  chosen: ReadonlySet<string>;
  toggleNeedsReply: () => void;
  choose: (platform: string | null) => void;
}

export function InboxToolbar({ needsReplyOnly, needsReplyCount, chips, chosen, toggleNeedsReply, choose }: InboxToolbarProps) {
  return (
    <div className="toolbar" data-testid="inbox-toolbar">
      <button
        className={needsReplyOnly ? "toggle on" : "toggle"}
        aria-pressed={needsReplyOnly}
        title="Show only conversations where it's your turn to reply"
        onClick={toggleNeedsReply}
      >
        {needsReplyCount > 0 ? `Needs reply · ${needsReplyCount}` : "Needs reply"}
      </button>
      <div className="chips">
        <button className={chosen.size === 0 ? "chip-button on" : "chip-button"} aria-pressed={chosen.size === 0} onClick={() => choose(null)}>
          All
        </button>
        {chips.map((p) => (
          <button key={p} className={chosen.has(p) ? "chip-button on" : "chip-button"} aria-pressed={chosen.has(p)} onClick={() => choose(p)}>
            {platformName(p)}
          </button>
        ))}
      </div>
    </div>
  );
}
