// The Connections tab: the catalogue of sources with their state, this machine's sources, the
// identity card, one section per browser profile with its controls and connections, the groups
// that need a browser, the live activity of the extension and the store reset. A chosen
// connection shows its detail, a chosen catalogue entry its setup page.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, invoke } from "../bridge";
import { ActivityPanel } from "../components/ActivityPanel";
import { BrowserSection } from "../components/BrowserSection";
import { CatalogueGrid } from "../components/CatalogueGrid";
import { ConnectionCard } from "../components/ConnectionCard";
import { ExtensionCallToAction } from "../components/ExtensionCallToAction";
import { IdentityCard } from "../components/IdentityCard";
import { useAccess } from "../hooks/useAccess";
import { messagesWait, type Access } from "../rules/access";
import { usePoll } from "../hooks/usePoll";
import {
  browserProfiles, CATALOGUE, connectionsOfProfile, entryState, groups, listedConnections, liveConnections,
  readConnections, readInstances, readLabels, safeProfileId, shownAsLocal, type ConnectionRecord, type Instance,
  type RootState,
} from "../rules/connections";
import type { ConnectionsContext, RootActions } from "../rules/connectionsContext";
import { platformName } from "../rules/platforms";
import { ToastLine } from "../rules/shell";
import { ConnectionDetail } from "./ConnectionDetail";
import { SetupPage } from "./SetupPage";
import styles from "./connections.css?inline";

interface Props {
  root: RootState;
  rootActions: RootActions;
  syncing: boolean;
  now: number;
  goPeople(): void;
}

const replyText = (reply: unknown) => (typeof reply === "string" ? reply : JSON.stringify(reply));

// The view's texts name this machine, and Messages is connected only where it can read: the view
// shows once the back end has said both.
export function ConnectionsView(props: Props) {
  const access = useAccess();
  return access === null ? null : <Connections {...props} access={access} />;
}

function Connections({ root, rootActions, syncing, now, goPeople, access }: Props & { access: Access }) {
  const { machine } = access;
  const [connections, setConnections] = useState<ConnectionRecord[]>([]);
  const [instances, setInstances] = useState<Instance[]>([]);
  const [labels, setLabels] = useState<Record<string, string>>({});
  const [status, setStatus] = useState<string | null>(null);
  const [chosenConnection, setChosenConnection] = useState<string | null>(null);
  const [chosenEntry, setChosenEntry] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [resetArmed, setResetArmed] = useState(false);
  const plansPushed = useRef(new Set<string>());
  const statusLine = useMemo(() => new ToastLine(setStatus), []);
  useEffect(() => () => statusLine.dispose(), [statusLine]);
  const toast = useCallback((text: string) => statusLine.show(text, 4000), [statusLine]);

  const reload = useCallback(
    () => invoke("list_connections").then((value) => setConnections(readConnections(value))),
    [],
  );
  const loadInstances = useCallback(
    () =>
      invoke("list_extension_instances").then((value) =>
        setInstances(readInstances(value)),
      ),
    [],
  );
  const loadLabels = useCallback(() => invoke("list_source_labels").then((v) => setLabels(readLabels(v))), []);
  useEffect(() => {
    loadLabels().catch(() => {});
  }, [loadLabels]);
  usePoll(reload, 5000);
  usePoll(loadInstances, 5000);

  // The connection plan goes once to every online profile per visit of the view.
  useEffect(() => {
    for (const instance of instances) {
      if (!instance.online || plansPushed.current.has(instance.profileId)) continue;
      plansPushed.current.add(instance.profileId);
      invoke("push_connection_plan", { profileId: instance.profileId }).catch(() => {});
    }
  }, [instances]);

  const live = useMemo(() => liveConnections(connections), [connections]);
  const { sourced, reconnect, pending } = useMemo(() => groups(live), [live]);
  const profiles = useMemo(() => browserProfiles(instances, sourced), [instances, sourced]);
  const entries = useMemo(
    () => CATALOGUE.map((entry) => ({ entry, state: entryState(entry, live, root, machine, messagesWait(access)) })),
    [live, root, machine, access],
  );
  const listed = useMemo(() => listedConnections(live, entries), [live, entries]);

  const context: ConnectionsContext = {
    machine, connections, live, instances, labels, root, rootActions, toast, reload,
    async declare(platform, workspaceHint) {
      try {
        await invoke("add_connection", { platform, method: "extension", ...(workspaceHint ? { workspaceHint } : {}) });
        await reload();
        toast(`Added ${platformName(platform)}${workspaceHint ? ` · ${workspaceHint}` : ""}`);
      } catch (failure) {
        toast(errorText(failure));
      }
    },
    async fetchPlatform(platform) {
      const online = instances.filter((i) => i.online);
      if (online.length === 0) return toast("No Chrome profile connected yet");
      for (const instance of online) await context.fetchProfile(instance.profileId, [platform]);
    },
    async fetchProfile(profileId, platforms) {
      try {
        toast(replyText(await invoke("request_extension_fetch", { profileId, platforms })));
      } catch (failure) {
        toast(errorText(failure));
      }
    },
    async removeConnection(id) {
      try {
        await invoke("remove_connection", { id });
        await reload();
        toast("Connection removed");
        return true;
      } catch (failure) {
        toast(errorText(failure));
        return false;
      }
    },
  };

  const dropProfile = (key: string) => {
    setInstances((all) => all.filter((i) => safeProfileId(i.profileId) !== key));
    setLabels((all) => Object.fromEntries(Object.entries(all).filter(([id]) => safeProfileId(id) !== key)));
  };

  const statusLineView = (
    <div className="status-line" data-testid="connections-status">
      {status}
    </div>
  );
  const detail = chosenConnection !== null ? connections.find((c) => c.id === chosenConnection) : undefined;
  if (detail)
    return (
      <div className="connections" data-testid="connections">
        <style>{styles}</style>
        <ConnectionDetail connection={detail} context={context} back={() => setChosenConnection(null)} />
        {statusLineView}
      </div>
    );
  const chosen = entries.find((e) => e.entry.id === chosenEntry);
  if (chosen)
    return (
      <div className="connections" data-testid="connections">
        <style>{styles}</style>
        <SetupPage entry={chosen.entry} state={chosen.state} context={context} back={() => setChosenEntry(null)} />
        {statusLineView}
      </div>
    );

  const addable = entries.filter((e) => e.state.kind === "available" || e.entry.method === "extension");
  const local = entries.filter(shownAsLocal);
  const cards = (list: ConnectionRecord[]) =>
    list.map((c) => (
      <ConnectionCard key={c.id} connection={c} instances={instances} machine={machine} open={() => setChosenConnection(c.id)} />
    ));
  return (
    <div className="connections" data-testid="connections">
      {/* The styles travel inside the script bundle, as the page's own do. */}
      <style>{styles}</style>
      <div className="view-head">
        <h2>
          Connections <span className="dim">{listed.length}</span>
        </h2>
        <button className="button" disabled={syncing} onClick={rootActions.syncNow}>
          {syncing ? "Syncing…" : "↻ Sync now"}
        </button>
      </div>
      <ExtensionCallToAction />
      <button className="add-toggle" onClick={() => setAdding(!adding)}>
        {adding ? "× Close" : "+ Add connection"}
      </button>
      {adding && (
        <section className="section" data-testid="add-source">
          <div className="section-head">Add a source</div>
          {addable.length > 0 ? (
            <CatalogueGrid entries={addable} machine={machine} choose={setChosenEntry} />
          ) : (
            <div className="empty-line">Everything's connected 🎉</div>
          )}
        </section>
      )}
      <section className="section" data-testid="this-mac">
        <div className="section-head">
          <span className="dot" /> This {machine}
        </div>
        {local.length > 0 ? (
          <CatalogueGrid entries={local} machine={machine} choose={setChosenEntry} />
        ) : (
          <div className="empty-line">No local sources yet — add WhatsApp or iMessage above.</div>
        )}
      </section>
      <IdentityCard goPeople={goPeople} />
      {profiles.map((profile) => (
        <BrowserSection
          key={profile.key}
          profile={profile}
          context={context}
          sourced={sourced}
          now={now}
          dropProfile={() => dropProfile(profile.key)}
          loadLabels={loadLabels}
        >
          {(() => {
            const own = connectionsOfProfile(sourced, profile.key);
            return own.length > 0 ? (
              cards(own)
            ) : (
              <div className="empty-line">No connections in this browser yet — use “Add connection” above, then Fetch.</div>
            );
          })()}
        </BrowserSection>
      ))}
      {reconnect.length > 0 && (
        <section className="section" data-testid="reconnect-group">
          <div className="section-head">Reconnect · browser source needed</div>
          {cards(reconnect)}
        </section>
      )}
      {pending.length > 0 && (
        <section className="section" data-testid="pending-group">
          <div className="section-head">Pending · open a browser &amp; fetch</div>
          {cards(pending)}
        </section>
      )}
      {statusLineView}
      <div className="dim small">on disk · never uploaded · your keys never leave this machine</div>
      <ActivityPanel />
      <div className="buttons">
        {resetArmed ? (
          <>
            <button
              className="button danger"
              onClick={() => {
                setResetArmed(false);
                void rootActions.resetStore();
              }}
            >
              Click again to wipe everything
            </button>
            <button className="link-button" onClick={() => setResetArmed(false)}>
              cancel
            </button>
          </>
        ) : (
          <button
            className="button"
            title="Clear all local data (conversations, accounts, people) + legacy staging files"
            onClick={() => setResetArmed(true)}
          >
            Reset local store
          </button>
        )}
      </div>
    </div>
  );
}
