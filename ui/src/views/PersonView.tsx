// The People tab with one person open: their recent messages across every conversation,
// stacked per conversation or combined into one timeline, Pull for older messages, the merge of
// this person into another, and links back to each conversation in the Inbox.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../bridge";
import { PlatformGlyph } from "../components/PlatformGlyph";
import {
  conversationMessages,
  EMPTY_THREAD,
  inTimeOrder,
  mergeCandidateArgs,
  mergeCandidates,
  readThread,
  SEARCH_PAUSE_MS,
  type Person,
  type Thread,
  type ThreadMessage,
} from "../rules/people";
import { pullCalls } from "../rules/pull";
import { shortRelativeTime } from "../rules/time";

type Props = {
  person: Person;
  now: number;
  back: () => void;
  merged: () => void;
  openConversation: (platform: string, conversationId: string) => void;
};

function Bubble({ m, now, glyph }: { m: ThreadMessage; now: number; glyph: boolean }) {
  return (
    <div className={m.fromMe ? "msg mine" : "msg"} data-testid="message">
      {glyph && <PlatformGlyph platform={m.platform} size={12} />}
      <div className="msg-bubble">{m.text || "—"}</div>
      <span className="msg-time">{shortRelativeTime(m.at, now)}</span>
    </div>
  );
}

export function PersonView({ person, now, back, merged, openConversation }: Props) {
  const [limit, setLimit] = useState(30);
  const [thread, setThread] = useState<Thread | null>(null);
  const [layout, setLayout] = useState<"stacked" | "combined">("stacked");
  const [merging, setMerging] = useState(false);
  const [mergeSearch, setMergeSearch] = useState("");
  // The store's answer to the picker's search, with the search it answers.
  const [candidates, setCandidates] = useState<{ search: string; people: Person[] } | null>(null);
  const [pulling, setPulling] = useState(false);
  const [statusLine, setStatusLine] = useState("");
  const live = useRef(true);
  const mergeButton = useRef<HTMLButtonElement>(null);

  const load = useCallback(
    (messages: number) =>
      invoke("db_person_messages", { personId: person.id, limit: messages })
        .then(readThread)
        .catch(() => EMPTY_THREAD)
        .then((next) => {
          if (live.current) setThread(next);
        }),
    [person.id],
  );

  useEffect(() => {
    live.current = true;
    setLimit(30);
    setThread(null);
    setCandidates(null);
    load(30);
    return () => {
      live.current = false;
    };
  }, [load]);

  // Escape closes the merge picker wherever the focus is, and the focus goes back to its button.
  useEffect(() => {
    if (!merging) return;
    const closeOnEscape = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setMerging(false);
      mergeButton.current?.focus();
    };
    window.addEventListener("keydown", closeOnEscape);
    return () => window.removeEventListener("keydown", closeOnEscape);
  }, [merging]);

  // The picker searches the whole store, as the People list does, once typing pauses; an answer
  // to a search typed on since is dropped.
  useEffect(() => {
    if (!merging) return;
    const wanted = mergeSearch.trim();
    let current = true;
    const timer = setTimeout(
      () =>
        invoke("db_list_people", mergeCandidateArgs(wanted))
          .then((answer) => {
            if (current && live.current) setCandidates({ search: wanted, people: mergeCandidates(answer, person.id) });
          })
          .catch(() => {}),
      wanted === "" ? 0 : SEARCH_PAUSE_MS,
    );
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [merging, mergeSearch, person.id]);

  const toggleMerge = () => setMerging(!merging);

  const mergeInto = (into: Person) =>
    invoke("merge_people", { fromId: person.id, intoId: into.id })
      .then(merged)
      .catch((failure) => live.current && setStatusLine(errorText(failure)));

  const pull = async () => {
    if (thread === null || thread.conversations.length === 0 || pulling) return;
    setPulling(true);
    setStatusLine("Pulling older messages…");
    await Promise.all(
      pullCalls(thread.conversations).map((call) =>
        invoke(call.command, call.args).catch((failure) => live.current && setStatusLine(errorText(failure))),
      ),
    );
    const next = limit + 20;
    setLimit(next);
    await load(next);
    setTimeout(() => {
      if (!live.current) return;
      setStatusLine("");
      load(next).finally(() => live.current && setPulling(false));
    }, 3000);
  };

  const platforms = thread !== null && thread.platforms.length > 0 ? thread.platforms : person.platforms;
  // Only the answer to what is typed now: a person offered for an earlier search is not clicked by
  // mistake.
  const answered = candidates !== null && candidates.search === mergeSearch.trim();
  const shownCandidates = answered ? candidates.people : [];
  return (
    <div className="person" data-testid="person">
      <button className="link-button" onClick={back}>
        ← People
      </button>
      <div className="person-header">
        <div className="person-glyphs">
          {platforms.slice(0, 4).map((p) => (
            <span className="person-glyph" key={p}>
              <PlatformGlyph platform={p} size={14} />
            </span>
          ))}
        </div>
        <div>
          <div className="person-name">{person.displayName || "Unknown"}</div>
          <div className="small dim">{platforms.length > 0 ? platforms.join(" · ") : "no platforms"}</div>
        </div>
        <div className="person-actions">
          <button
            ref={mergeButton}
            className="button"
            title="This person is the same as another — merge them"
            onClick={toggleMerge}
          >
            ⇉ Merge
          </button>
          {thread !== null && thread.conversations.length > 0 && (
            <button
              className="button"
              title="Pull older messages for this person's thread(s)"
              disabled={pulling}
              onClick={pull}
            >
              {pulling ? "Pulling…" : "↻ Pull"}
            </button>
          )}
        </div>
      </div>
      {merging && (
        <div className="merge-panel" data-testid="merge-panel">
          <div className="small">
            Merge <b>{person.displayName || "this person"}</b> into…
          </div>
          <input
            className="merge-search"
            placeholder="search people…"
            autoFocus
            value={mergeSearch}
            onChange={(e) => setMergeSearch(e.target.value)}
          />
          {answered && shownCandidates.length === 0 && <div className="small dim">no match</div>}
          {shownCandidates.map((p) => (
            <button className="merge-candidate" key={p.id} data-testid="merge-candidate" onClick={() => mergeInto(p)}>
              {p.displayName || "Unknown"} <span className="dim">{p.platforms.join(" · ")}</span>
            </button>
          ))}
        </div>
      )}
      {statusLine !== "" && (
        <div className="small dim" data-testid="person-status">
          {statusLine}
        </div>
      )}
      {thread !== null && thread.conversations.length > 1 && (
        <div className="switch">
          {(["stacked", "combined"] as const).map((l) => (
            <button key={l} className={layout === l ? "active" : ""} onClick={() => setLayout(l)}>
              {l === "stacked" ? "Stacked" : "Combined"}
            </button>
          ))}
        </div>
      )}
      {thread === null ? (
        <div className="loading">Loading…</div>
      ) : thread.messages.length === 0 && thread.conversations.length === 0 ? (
        <div className="empty dim">No fetched conversations for this person yet.</div>
      ) : layout === "stacked" ? (
        thread.conversations.map((c) => {
          const messages = conversationMessages(thread, c);
          return (
            <div className="thread-card" key={`${c.platform}-${c.conversationId}`} data-testid="thread-card">
              <button
                className="thread-head"
                title="Open in the Stream"
                onClick={() => openConversation(c.platform, c.conversationId)}
              >
                <PlatformGlyph platform={c.platform} size={14} />
                <span>{c.name || c.conversationId}</span>
                <span className="thread-open">open →</span>
              </button>
              {messages.length === 0 ? (
                <div className="small dim">no messages loaded — Pull to fetch</div>
              ) : (
                messages.map((m, i) => <Bubble key={i} m={m} now={now} glyph={false} />)
              )}
            </div>
          );
        })
      ) : (
        inTimeOrder(thread.messages).map((m, i) => <Bubble key={i} m={m} now={now} glyph />)
      )}
    </div>
  );
}
