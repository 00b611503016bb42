// The People tab with no person open: the people behind the conversations, searched in the
// store, the store's merge suggestions, the Identity banner, and the show-all toggle. The list is
// read a thousand at a time as the user scrolls towards its end, and drawn a hundred at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../bridge";
import { IdentityBanner } from "../components/IdentityBanner";
import { PlatformGlyph } from "../components/PlatformGlyph";
import { useGrowingCount } from "../hooks/useGrowingCount";
import {
  listingArgs,
  previewText,
  readListing,
  readSuggestions,
  toggleText,
  SEARCH_PAUSE_MS,
  withPage,
  type Listing,
  type Person,
  type Suggestion,
} from "../rules/people";
import { shortRelativeTime } from "../rules/time";

const CARD_BATCH = 100;

type Props = {
  now: number;
  openPerson: (person: Person) => void;
  showToast: (text: string, ms: number) => void;
};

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

// The cards of the list, drawn a batch at a time as they scroll into reach; `readMore` is asked
// for the next page once the drawn cards near the end of those read.
function PersonCards({
  people,
  now,
  openPerson,
  readMore,
}: {
  people: Person[];
  now: number;
  openPerson: (person: Person) => void;
  readMore: (() => void) | null;
}) {
  const { count, sentinel } = useGrowingCount(CARD_BATCH);
  useEffect(() => {
    if (readMore !== null && count + 3 * CARD_BATCH >= people.length) readMore();
  }, [count, people.length, readMore]);
  const drawn = people.slice(0, count);
  return (
    <>
      {drawn.map((p) => (
        <PersonCard key={p.id} person={p} now={now} open={() => openPerson(p)} />
      ))}
      {drawn.length < people.length && <div ref={sentinel} className="more-rows" />}
    </>
  );
}

// The list as read for one query: show all, and the search it was read with.
type Held = Listing & { showAll: boolean; search: string };

export function PeopleView({ now, openPerson, showToast }: Props) {
  // Null until the first answer: the page shows that it is loading rather than counts of zero.
  const [listing, setListing] = useState<Held | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [search, setSearch] = useState("");
  const [showAll, setShowAll] = useState(false);
  const wanted = search.trim();
  // The store is asked once typing pauses (see SEARCH_PAUSE_MS); clearing the search asks at once.
  const [searched, setSearched] = useState("");
  useEffect(() => {
    const timer = setTimeout(() => setSearched(wanted), wanted === "" ? 0 : SEARCH_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [wanted]);
  const query = useRef({ showAll, search: searched });
  query.current = { showAll, search: searched };
  // The number of the latest read of a first page: answers of earlier reads (of a search typed
  // on since, say) are dropped, and so are the later pages of their lists.
  const asked = useRef(0);
  const readingMore = useRef(false);

  const loadPeople = useCallback(() => {
    const ask = ++asked.current;
    const { showAll, search } = query.current;
    return invoke("db_list_people", listingArgs(showAll, search, 0))
      .then((answer) => {
        if (ask !== asked.current) return;
        setListing({ ...readListing(answer), showAll, search });
        setFailure(null);
      })
      .catch((error) => {
        if (ask === asked.current) setFailure(errorText(error));
      });
  }, []);
  const loadSuggestions = useCallback(
    () =>
      invoke<{ suggestions?: unknown }>("list_merge_suggestions")
        .then((r) => setSuggestions(readSuggestions(r?.suggestions)))
        .catch(() => {}),
    [],
  );

  useEffect(() => {
    loadPeople();
  }, [loadPeople, showAll, searched]);
  useEffect(() => {
    loadSuggestions();
  }, [loadSuggestions]);

  const readMore = useCallback(() => {
    if (listing === null || readingMore.current) return;
    readingMore.current = true;
    const ask = asked.current;
    invoke("db_list_people", listingArgs(listing.showAll, listing.search, listing.people.length))
      .then((answer) => {
        if (ask === asked.current) setListing((l) => l && { ...l, ...withPage(l, readListing(answer)) });
      })
      .catch((error) => {
        if (ask === asked.current) setFailure(errorText(error));
      })
      .finally(() => {
        readingMore.current = false;
      });
  }, [listing]);

  const resolve = (id: string, outcome: "accept" | "reject") =>
    invoke("resolve_suggestion", { id, outcome })
      .then(() => Promise.all([loadPeople(), loadSuggestions()]))
      .catch(() => {});

  const people = listing?.people ?? [];
  const toggle = wanted === "" && listing !== null ? toggleText(showAll, listing.total, listing.matched) : null;
  const names = (p: Person) => `${p.displayName || "Unknown"} · ${p.platforms.join("/")}`;
  return (
    <div className="people" data-testid="people">
      <div className="people-head">
        <div>
          <div className="people-title">People</div>
          {listing !== null && (
            <div className="small dim mono" data-testid="people-counts">
              {listing.matched} shown · {listing.namedTotal} named · {listing.total} total
            </div>
          )}
        </div>
        <input className="people-search" placeholder="Search…" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <IdentityBanner showToast={showToast} peopleChanged={loadPeople} />
      {wanted === "" && suggestions.length > 0 && (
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
      {/* Above the list: the list goes on to its last person, tens of thousands of cards away. */}
      {toggle !== null && (
        <button className="link-button" data-testid="show-all" onClick={() => setShowAll(!showAll)}>
          {toggle}
        </button>
      )}
      {listing === null ? (
        failure === null && <div className="loading">Loading people…</div>
      ) : listing.search !== "" && listing.matched === 0 ? (
        <div className="empty dim" data-testid="no-match">
          No one’s name contains “{listing.search}”.
        </div>
      ) : people.length === 0 && listing.search === "" && !listing.showAll ? (
        <div className="empty">
          <div>No people yet</div>
          <p className="card-text">
            People are the humans behind your conversations, unified across platforms. Fetch some conversations, then
            use the Identity banner above to name them from your Contacts.
          </p>
        </div>
      ) : (
        <PersonCards
          key={`${listing.showAll}|${listing.search}`}
          people={people}
          now={now}
          openPerson={openPerson}
          readMore={people.length < listing.matched ? readMore : null}
        />
      )}
    </div>
  );
}
