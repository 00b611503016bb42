// One connection as a card: its mark, title, tag and status, and where its source is.
import { alsoIn, cardStatusText, connectionTitle, primarySource, slackHint, statusStyle, tagColours, type ConnectionRecord, type Instance } from "../rules/connections";
import { platformColour, platformName } from "../rules/platforms";
import { PlatformGlyph } from "./PlatformGlyph";

export function TagChip({ tag }: { tag: string }) {
  const colours = tagColours(tag) ?? { background: "var(--panel-raised)", colour: "var(--text-dim)" };
  return (
    <span className="chip" data-testid="tag-chip" style={{ background: colours.background, color: colours.colour }}>
      {tag}
    </span>
  );
}

export function StatusChip({ status, text }: { status: string; text: string }) {
  const style = statusStyle(status);
  return (
    <span className="chip" data-testid="status-chip" style={{ background: style.background, color: style.colour }}>
      {text}
    </span>
  );
}

export function ConnectionCard({
  connection: c,
  instances,
  machine,
  open,
}: {
  connection: ConnectionRecord;
  instances: Instance[];
  machine: string;
  open(): void;
}) {
  const primary = primarySource(c);
  const unsourced = c.method === "extension" && !primary?.chromeProfileId;
  const hint = unsourced ? slackHint(c, instances) : null;
  const also = alsoIn(c, instances, machine);
  return (
    <button className="connection-card" data-testid="connection-card" data-id={c.id} onClick={open}>
      <span style={{ opacity: c.status === "active" ? 1 : 0.5 }}>
        <PlatformGlyph platform={c.platform} size={22} colour={platformColour(c.platform)} />
      </span>
      <span className="connection-body">
        <span>
          <b>{connectionTitle(c)}</b> <span className="small dim">{platformName(c.platform)}</span>{" "}
          {c.category && <TagChip tag={c.category} />}
        </span>
        <span>
          <StatusChip status={c.status} text={cardStatusText(c)} />
        </span>
        {unsourced &&
          (hint ? (
            <span className={`small ${hint.tone}`} data-testid="source-hint">
              {hint.text}
            </span>
          ) : (
            <span className="small amber" data-testid="source-hint">
              no browser source
            </span>
          ))}
        {also && <span className="small dim">{also}</span>}
      </span>
      <span className="chevron">›</span>
    </button>
  );
}
