// The grid of catalogue cards, sorted by the state of each entry; choosing one opens its setup page.
import { ACTION_WORDS, dotOf, methodBadge, sendBadge, sortedByKind, type CatalogueEntry, type EntryState } from "../rules/connections";
import { PlatformGlyph } from "./PlatformGlyph";
import { platformColour } from "../rules/platforms";

export function EntryBadges({ entry, machine }: { entry: CatalogueEntry; machine: string }) {
  const method = methodBadge(entry.method, machine);
  const send = sendBadge(entry.sends);
  return (
    <>
      <span className="badge" title={method.hint}>
        {method.text}
      </span>
      <span className={entry.sends ? "badge accent" : "badge"} title={send.title}>
        {send.text}
      </span>
    </>
  );
}

export function CatalogueGrid({
  entries,
  machine,
  choose,
}: {
  entries: Array<{ entry: CatalogueEntry; state: EntryState }>;
  machine: string;
  choose(id: string): void;
}) {
  return (
    <div className="catalogue-grid">
      {sortedByKind(entries).map(({ entry, state }) => {
        const dot = dotOf(state.kind);
        return (
          <button
            key={entry.id}
            className="catalogue-card"
            data-testid={`catalogue-${entry.id}`}
            data-kind={state.kind}
            onClick={() => choose(entry.id)}
          >
            <PlatformGlyph platform={entry.id} size={22} colour={platformColour(entry.id)} />
            <span className="catalogue-body">
              <span className="catalogue-title">
                <b>{entry.label}</b> <EntryBadges entry={entry} machine={machine} />
                {dot && <span className={`dot ${dot}`} />}
              </span>
              <span className="mono small dim" data-testid="entry-state">
                {state.text}
              </span>
            </span>
            <span className="catalogue-action">{ACTION_WORDS[state.kind]} ›</span>
          </button>
        );
      })}
    </div>
  );
}
