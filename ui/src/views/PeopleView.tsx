// The People tab with no person open: the people behind the conversations, searchable, the
// store's merge suggestions, the Identity banner, and the show-all toggle.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../bridge";
import { IdentityBanner } from "../components/IdentityBanner";
import { PlatformGlyph } from "../components/PlatformGlyph";
import { matchesSearch, previewText, readPeople, readSuggestions, toggleText, type Person, type Suggestion } from "../rules/people";
import { shortRelativeTime } from "../rules/time";

type Props = {
  now: number;
  openPerson: (person: Person) => void;
  showToast: (text: string, ms: number) => void;
};

type Listing = { people: Person[]; total: number; namedTotal: number };

function PersonCard({ person, now, open }: { person: Person; now: number; open: () => void }) {
  return (
    <button className="person-card" data-testid="person-card" onClick={open}>
      <div className="row-line">
        {person.displayName ? (
          <span className="row-title">{person.displayName}</span>
        ) : (
          <span className="row-title faint">Unknown</span>
        )}
        {person.inContacts && <span className="dot" title="In your Contacts" />}
        {person.previews.length > 1 && <span className="small dim">· {person.previews.length} chats</span>}
        <span className="row-time">{shortRelativeTime(person.lastActivityAt, now)}</span>
        <span className="dim">›</span>
      </div>
      {person.previews.map((p, i) => (
        <div className="person-preview" key={i}>
          {p.platform !== "" && <PlatformGlyph platform={p.platform} size={13} />}
          <span className="person-preview-text">{previewText(p)}</span>
          <span className="row-time">{shortRelativeTime(p.at, now)}</span>
        </div>
      ))}
    </button>
  );
}

export function PeopleView({ now, openPerson, showToast }: Props) {
  // Null until the first answer: the page shows that it is loading rather than counts of zero.
  const [listing, setListing] = useState<Listing | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [search, setSearch] = useState("");
  const [showAll, setShowAll] = useState(false);
  const showAllRef = useRef(showAll);
  showAllRef.current = showAll;

  const loadPeople = useCallback(
    () =>
      invoke<Record<string, unknown>>("db_list_people", { limit: 1000, filter: showAllRef.current ? "all" : "primary" })
        .then((r) => {
          setListing({
            people: readPeople(r?.people),
            total: typeof r?.total === "number" ? r.total : 0,
            namedTotal: typeof r?.namedTotal === "number" ? r.namedTotal : 0,
          });
          setFailure(null);
        })
        .catch((error) => setFailure(errorText(error))),
    [],
  );
  const loadSuggestions = useCallback(
    () =>
      invoke<{ suggestions?: unknown }>("list_merge_suggestions")
        .then((r) => setSuggestions(readSuggestions(r?.suggestions)))
        .catch(() => {}),
    [],
  );

  useEffect(() => {
    loadPeople();
  }, [loadPeople, showAll]);
  useEffect(() => {
    loadSuggestions();
  }, [loadSuggestions]);

  const resolve = (id: string, outcome: "accept" | "reject") =>
    invoke("resolve_suggestion", { id, outcome })
      .then(() => Promise.all([loadPeople(), loadSuggestions()]))
      .catch(() => {});

  const people = listing?.people ?? [];
  const shown = search === "" ? people : people.filter((p) => matchesSearch(p.displayName, search));
  const toggle = search === "" && listing !== null ? toggleText(showAll, listing.total, people.length) : null;
  const names = (p: Person) => `${p.displayName || "Unknown"} · ${p.platforms.join("/")}`;
  return (
    <div className="people" data-testid="people">
      <div className="people-head">
        <div>
          <div className="people-title">People</div>
          {listing !== null && (
            <div className="small dim mono" data-testid="people-counts">
              {shown.length} shown · {listing.namedTotal} named · {listing.total} total
            </div>
          )}
        </div>
        <input className="people-search" placeholder="Search…" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <IdentityBanner showToast={showToast} peopleChanged={loadPeople} />
      {search === "" && suggestions.length > 0 && (
        <div className="merge-box" data-testid="merge-box">
          <div className="merge-box-title">Might be the same person</div>
          {suggestions.slice(0, 4).map((s) => (
            <div className="merge-row" key={s.id} data-testid="suggestion">
              <span className="merge-names">
                {names(s.a)} ⇉ {names(s.b)}
              </span>
              <button className="row-button" onClick={() => resolve(s.id, "accept")}>
                Merge
              </button>
              <button className="row-button" title="Not the same — dismiss for good" onClick={() => resolve(s.id, "reject")}>
                ✕
              </button>
            </div>
          ))}
        </div>
      )}
      {failure !== null && (
        <div className="banner" role="alert" data-testid="people-error">
          {failure}
        </div>
      )}
      {listing === null ? (
        failure === null && <div className="loading">Loading people…</div>
      ) : people.length === 0 && !showAll ? (
        <div className="empty">
          <div>No people yet</div>
          <p className="card-text">
            People are the humans behind your conversations, unified across platforms. Fetch some conversations, then
            use the Identity banner above to name them from your Contacts.
          </p>
        </div>
      ) : (
        shown.map((p) => <PersonCard key={p.id} person={p} now={now} open={() => openPerson(p)} />)
      )}
      {toggle !== null && (
        <button className="link-button" data-testid="show-all" onClick={() => setShowAll(!showAll)}>
          {toggle}
        </button>
      )}
    </div>
  );
}
