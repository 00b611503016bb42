// The root of the interface: the state every view shares, the start-up calls, the back end's
// events, the root actions, and the header, tabs, banner, toast and footer around the views.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { errorText, invoke, listen, listenersSet } from "./bridge";
import { InboxToolbar } from "./components/InboxToolbar";
import { ProductGlyph } from "./components/ProductGlyph";
import { OWN_NAME_SETTING } from "./rules/conversations";
import { readPerson, type Person } from "./rules/people";
import { normaliseDocument, withChanges, withStatus, type ConversationsDocument } from "./rules/document";
import { inboxEntries, inboxLists } from "./rules/inbox";
import { startPoll } from "./rules/poll";
import { pullCall } from "./rules/pull";
import { footerLink, nextPhase, statusText, TABS, ToastLine, type Tab, type WhatsAppPhase } from "./rules/shell";
import { ConnectionsView } from "./views/ConnectionsView";
import { InboxView } from "./views/InboxView";
import { PeopleView } from "./views/PeopleView";
import { PersonView } from "./views/PersonView";
import { SettingsView, type SettingsTexts } from "./views/SettingsView";
import { StreamView } from "./views/StreamView";

declare const __ZOMET_REVISION__: string;

export type Conversation = { platform: string; conversationId: string };

const NO_DOCUMENT = normaliseDocument(null);
const SYNC_ARGS = { days: 30, limit: 50, messagesPerChat: 10 };
const STATUS_TOASTS: Record<string, [string, number]> = {
  done: ["Cleared from Inbox", 2500],
  read: ["Marked read", 2000],
  excluded: ["Conversation excluded from Zomet", 3500],
  inbox: ["Conversation restored", 3500],
};

// `newestConversations`: the answer of the page's first call, the document's newest
// conversations in its own form, shown until the whole document comes.
export function App({ newestConversations }: { newestConversations?: Promise<unknown> }) {
  const [document, setDocument] = useState<ConversationsDocument | null>(null);
  const [lastLoadedAt, setLastLoadedAt] = useState<number | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>("inbox");
  const [needsReplyOnly, setNeedsReplyOnly] = useState(false);
  const [platformFilter, setPlatformFilter] = useState<ReadonlySet<string>>(new Set());
  const [highlightKey, setHighlightKey] = useState<string | null>(null);
  const [selectedPerson, setSelectedPerson] = useState<Person | null>(null);
  const [texts, setTexts] = useState({ triageContext: "", draftTone: "", draftSignature: "" });
  const [imessageEnabled, setImessageEnabled] = useState(false);
  const [emailEnabled, setEmailEnabled] = useState(false);
  const [hasLiveConnection, setHasLiveConnection] = useState(false);
  const [whatsappPhase, setWhatsappPhase] = useState<WhatsAppPhase>({ name: "idle" });
  const [selfName, setSelfName] = useState("");
  const [syncing, setSyncing] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());

  const toasts = useMemo(() => new ToastLine(setToast), []);
  const phaseRef = useRef<WhatsAppPhase>({ name: "idle" });
  const pairingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const imessageRef = useRef(false);
  imessageRef.current = imessageEnabled;

  // Whether the page shows only the newest conversations, the whole document still to come, and
  // whether a status was set meanwhile: the whole document may have been built before it.
  const newestOnly = useRef(false);
  const statusWhileNewestOnly = useRef(false);
  const takeDocument = useCallback((text: string) => {
    newestOnly.current = false;
    try {
      setDocument(normaliseDocument(JSON.parse(text)));
      setLastLoadedAt(Date.now());
      setError(null);
    } catch {
      setError("Failed to parse conversation data");
    }
  }, []);
  const report = useCallback((failure: unknown) => setError(errorText(failure)), []);
  // A call that succeeds after one that failed: the banner's failure is behind the user.
  const succeeded = useCallback(() => setError(null), []);
  const reload = useCallback(
    () => invoke<string>("load_conversations").then(takeDocument),
    [takeDocument],
  );
  // The document as the page holds it, for the change messages patched onto it.
  const documentRef = useRef<ConversationsDocument | null>(null);
  documentRef.current = document;
  // A change message patches the held document; one that cannot (no document held yet, or one
  // that lacks what the message keeps) makes the page ask for the whole document.
  const takeChanges = useCallback(
    (change: unknown) => {
      const held = documentRef.current;
      const next = held && withChanges(held, change);
      if (!next) return reload();
      documentRef.current = next;
      setDocument(next);
      setLastLoadedAt(Date.now());
      setError(null);
    },
    [reload],
  );
  // What changed since the document the page holds, from the back end: the change message, or
  // the whole document when the back end knows of none the page holds, or nothing.
  const refresh = useCallback(
    () =>
      invoke<unknown>("load_conversation_changes").then((answer) => {
        if (typeof answer === "string") takeDocument(answer);
        else if (answer !== null) return takeChanges(answer);
      }),
    [takeChanges, takeDocument],
  );

  const setPhase = useCallback((phase: WhatsAppPhase) => {
    phaseRef.current = phase;
    setWhatsappPhase(phase);
  }, []);
  const cancelPairingTimer = () => {
    if (pairingTimer.current !== null) clearTimeout(pairingTimer.current);
    pairingTimer.current = null;
  };

  useEffect(() => {
    const unlisten = [
      listen<string>("conversations-updated", (payload) => {
        if (typeof payload === "string" && payload.length > 0) takeDocument(payload);
        else refresh().catch(() => {});
        if (phaseRef.current.name === "syncing") {
          cancelPairingTimer();
          setPhase({ name: "open" });
        }
      }),
      listen<unknown>("conversations-changed", (change) => {
        Promise.resolve(takeChanges(change)).catch(() => {});
      }),
      listen("open-connection", () => setTab("connections")),
      listen("whatsapp-status", (frame) => {
        const step = nextPhase(phaseRef.current, frame);
        setPhase(step.phase);
        if (step.startSyncTimer) {
          cancelPairingTimer();
          pairingTimer.current = setTimeout(() => {
            pairingTimer.current = null;
            if (phaseRef.current.name === "syncing") setPhase({ name: "open" });
          }, 12000);
        }
      }),
    ];
    // What the back end emitted before the page listened comes first, then the stored inbox, so
    // a document held from before the page loaded never replaces the one the page asks for.
    const listening = listenersSet();
    for (const [key, field] of [
      ["triage_context", "triageContext"],
      ["draft_tone", "draftTone"],
      ["draft_signature", "draftSignature"],
    ] as const) {
      invoke<string | null>("get_setting", { key })
        .then((value) => {
          if (value) setTexts((texts) => ({ ...texts, [field]: value }));
        })
        .catch(() => {});
    }
    const stopConnectionsPoll = startPoll(
      () =>
        invoke<Array<{ status?: unknown }>>("list_connections").then((list) =>
          setHasLiveConnection(list.some((c) => c.status !== "disconnected")),
        ),
      5000,
    );
    invoke<string | null>("get_setting", { key: "email_enabled" })
      .then((value) => setEmailEnabled(value === "true"))
      .catch(() => {});
    // The newest conversations show first, unless a whole document came before them, drawn at
    // once; only then is the whole document asked for, so reading it does not hold their drawing
    // back. It replaces them when its load below answers; until then the page is still loading.
    const newestShown = (newestConversations ?? Promise.resolve(null))
      .then((part) => {
        if (part === null) return;
        flushSync(() =>
          setDocument((held) => {
            if (held) return held;
            newestOnly.current = true;
            return normaliseDocument(part);
          }),
        );
      })
      .catch(() => {});
    // The stored inbox shows first; the Messages sync runs after it and its news comes with a
    // second load, so the first paint never waits for the sync.
    const takeLoad = (text: string) => {
      if (text) takeDocument(text);
    };
    const imessageSetting = invoke<string | null>("get_setting", { key: "imessage_enabled" });
    const stored = Promise.all([listening, newestShown])
      .then(() => invoke<string>("load_conversations"))
      .then(takeLoad, report)
      .then(() => {
        if (!statusWhileNewestOnly.current) return;
        statusWhileNewestOnly.current = false;
        return refresh().catch(report);
      })
      .finally(() => setLoading(false));
    imessageSetting
      .catch(() => null)
      .then(async (value) => {
        const enabled = value === "true";
        setImessageEnabled(enabled);
        if (!enabled) return;
        await stored;
        await invoke("sync_imessage", SYNC_ARGS).catch(() => {});
        await invoke<string>("load_conversations").then(takeLoad, report);
      });
    invoke<string | null>("get_setting", { key: OWN_NAME_SETTING })
      .then((value) => setSelfName(value ?? ""))
      .catch(() => {});

    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      for (const cancel of unlisten) cancel();
      stopConnectionsPoll();
      clearInterval(tick);
      cancelPairingTimer();
      toasts.dispose();
    };
  }, [newestConversations, refresh, report, setPhase, takeChanges, takeDocument, toasts]);

  // The root actions the views call.
  const actions = useMemo(
    () => ({
      syncNow() {
        setSyncing(true);
        if (imessageRef.current)
          invoke("sync_imessage", SYNC_ARGS)
            .then(reload)
            .catch((failure) => console.warn("Messages sync failed", failure));
        reload()
          .catch(report)
          .finally(() => setSyncing(false));
      },
      // The store changes the status alone, so the held document takes the change itself: a
      // reload would build and send the whole document again for one row.
      async setStatus(c: Conversation, status: string) {
        try {
          if (newestOnly.current) statusWhileNewestOnly.current = true;
          await invoke("set_conversation_status", { ...c, status });
          setDocument((held) => held && withStatus(held, c.platform, c.conversationId, status));
          succeeded();
          const [text, ms] = STATUS_TOASTS[status] ?? [];
          if (text) toasts.show(text, ms);
        } catch (failure) {
          report(failure);
        }
      },
      async pull(c: Conversation) {
        try {
          const call = pullCall(c);
          await invoke(call.command, call.args);
          succeeded();
          toasts.show("Pulling more messages…", 3500);
          setTimeout(() => refresh().catch(report), 2500);
        } catch (failure) {
          report(failure);
        }
      },
      async purge(c: Conversation) {
        try {
          const r = await invoke<Record<string, number>>("purge_excluded_conversation", c);
          succeeded();
          toasts.show(
            `Purged ${r.messagesDeleted} messages · ${r.peopleDeleted} people · ${r.handlesDeleted} handles`,
            5500,
          );
          await reload();
        } catch (failure) {
          report(failure);
        }
      },
      async resetStore() {
        try {
          const r = await invoke<{ legacyFilesRemoved: number }>("reset_store");
          setDocument(null);
          succeeded();
          toasts.show(`Local store wiped · ${r.legacyFilesRemoved} legacy files removed`, 6000);
        } catch (failure) {
          report(failure);
        }
      },
      async openPerson(c: Conversation) {
        try {
          const person = readPerson(await invoke("db_person_for_conversation", c));
          if (person === null) toasts.show("No unified person for this conversation yet", 2500);
          else {
            setSelectedPerson(person);
            setTab("people");
          }
        } catch {
          // a failure here leaves the view as it is
        }
      },
      showToast(text: string, ms: number) {
        toasts.show(text, ms);
      },
      personMerged() {
        setSelectedPerson(null);
        toasts.show("People merged", 2500);
      },
      settingsSaved(saved: SettingsTexts) {
        const { selfName: name, ...rest } = saved;
        setTexts(rest);
        setSelfName(name);
      },
      openConversation(platform: string, conversationId: string) {
        const key = `${platform}-${conversationId}`;
        setTab("inbox");
        setNeedsReplyOnly(false);
        setHighlightKey(key);
        setTimeout(() => {
          globalThis.document
            .querySelector(`[data-conversation-key="${CSS.escape(key)}"]`)
            ?.scrollIntoView({ behavior: "smooth", block: "center" });
        }, 80);
        setTimeout(() => setHighlightKey(null), 2600);
      },
      messagesTurnedOn() {
        setImessageEnabled(true);
      },
      goConnections() {
        setTab("connections");
      },
      showAll() {
        setNeedsReplyOnly(false);
      },
      async connectMessages() {
        setImessageEnabled(true);
        try {
          await invoke("connect_imessage");
          await reload();
        } catch (failure) {
          report(failure);
        }
      },
      async connectGmail(address: string) {
        setEmailEnabled(true);
        try {
          await invoke("connect_email", { address });
          await reload();
        } catch (failure) {
          report(failure);
          throw failure;
        }
      },
      connectWhatsApp() {
        setPhase({ name: "connecting" });
        invoke("whatsapp_connect").catch((failure) => {
          setPhase({ name: "idle", error: errorText(failure) });
        });
      },
      relinkWhatsApp() {
        setPhase({ name: "connecting" });
        invoke("whatsapp_relink").catch((failure) => console.warn("WhatsApp relink failed", failure));
      },
      unlinkWhatsApp() {
        setPhase({ name: "idle" });
        invoke("whatsapp_unlink").catch((failure) => console.warn("WhatsApp unlink failed", failure));
      },
    }),
    [refresh, reload, report, setPhase, succeeded, toasts],
  );

  const doc = document ?? NO_DOCUMENT;
  const entries = useMemo(() => inboxEntries(doc, selfName), [doc, selfName]);
  const lists = useMemo(() => inboxLists(entries.active, platformFilter), [entries, platformFilter]);
  const choosePlatform = useCallback((platform: string | null) => {
    setPlatformFilter((chosen) => {
      if (platform === null) return new Set();
      const next = new Set(chosen);
      if (!next.delete(platform)) next.add(platform);
      return next;
    });
  }, []);

  const connectionsRoot = useMemo(
    () => ({ imessageEnabled, emailEnabled, phase: whatsappPhase }),
    [imessageEnabled, emailEnabled, whatsappPhase],
  );
  const footer = footerLink(tab);
  return (
    <div className="app">
      <div className="content">
        <header className="header">
          <div className="brand">
            <ProductGlyph />
            <span className="brand-name">Zomet</span>
            <span className="status" data-testid="status">
              {statusText(lastLoadedAt, loading, now)}
            </span>
          </div>
          <div className="header-right">
            <nav className="tabs" role="tablist">
              {TABS.map((t) => (
                <button
                  key={t.id}
                  role="tab"
                  aria-selected={tab === t.id}
                  className={tab === t.id ? "tab active" : "tab"}
                  onClick={() => setTab(t.id)}
                >
                  {t.label}
                </button>
              ))}
            </nav>
            <button className="refresh" title="Refresh all sources" disabled={syncing} onClick={actions.syncNow}>
              ↻
            </button>
          </div>
          {tab === "inbox" && entries.active.length > 0 && (
            <InboxToolbar
              needsReplyOnly={needsReplyOnly}
              needsReplyCount={lists.needsReply.length}
              chips={entries.chips}
              chosen={platformFilter}
              toggleNeedsReply={() => setNeedsReplyOnly(!needsReplyOnly)}
              choose={choosePlatform}
            />
          )}
          {/* Over the content below the header, so the list does not move under the pointer. */}
          {error !== null && (
            <div className="banner floating" role="alert" data-testid="error-banner">
              <span className="banner-text">{error}</span>
              <button className="banner-close" aria-label="Dismiss" title="Dismiss" onClick={() => setError(null)}>
                ✕
              </button>
            </div>
          )}
        </header>
        {loading && document === null && <div className="loading">Loading…</div>}
        <main className="view" data-tab={tab}>
          {tab === "inbox" && (!loading || document !== null) && (
            <InboxView
              doc={doc}
              entries={entries}
              lists={lists}
              needsReplyOnly={needsReplyOnly}
              highlightKey={highlightKey}
              now={now}
              liveSources={hasLiveConnection || whatsappPhase.name !== "idle"}
              messagesOn={imessageEnabled}
              syncing={syncing}
              actions={actions}
            />
          )}
          {tab === "connections" && (
            <ConnectionsView
              root={connectionsRoot}
              rootActions={actions}
              syncing={syncing}
              now={now}
              goPeople={() => setTab("people")}
            />
          )}
          {tab === "notifications" && <StreamView now={now} />}
          {tab === "people" &&
            (selectedPerson === null ? (
              <PeopleView now={now} openPerson={setSelectedPerson} showToast={actions.showToast} />
            ) : (
              <PersonView
                person={selectedPerson}
                now={now}
                back={() => setSelectedPerson(null)}
                merged={actions.personMerged}
                openConversation={actions.openConversation}
              />
            ))}
          {tab === "settings" && (
            <SettingsView texts={{ ...texts, selfName }} saved={actions.settingsSaved} showToast={actions.showToast} />
          )}
        </main>
      </div>
      {toast !== null && (
        <div className="toast" role="status" data-testid="toast">
          {toast}
        </div>
      )}
      <footer className="footer">
        <div className="footer-left">
          <span className="accent">Local</span> · nothing has left this machine
          <span className="build" title="running build">
            {"v0.1.0"} · {__ZOMET_REVISION__}
          </span>
        </div>
        <button className="footer-link" onClick={() => setTab(footer.target)}>
          {footer.text}
        </button>
      </footer>
    </div>
  );
}
