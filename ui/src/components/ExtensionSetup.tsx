// The setup body of a platform read through the browser extension: declaring a connection,
// then the three steps of installing the extension, connecting the account and fetching.
import { useState, type ReactNode } from "react";
import { invoke, openUrl } from "../bridge";
import { useOutsidePage } from "../hooks/useOutsidePage";
import { browserProfiles, groups, plural, profileDisplayName, type CatalogueEntry, type EntryState } from "../rules/connections";
import type { ConnectionsContext } from "../rules/connectionsContext";

interface Props {
  entry: CatalogueEntry;
  state: EntryState;
  context: ConnectionsContext;
}

function DeclareCard({ entry, text, context, done }: { entry: CatalogueEntry; text: string; context: ConnectionsContext; done(): void }) {
  const [workspace, setWorkspace] = useState("");
  const slack = entry.workspace;
  const usable = !slack || workspace.trim() !== "";
  const declare = async () => {
    if (!usable) return;
    await context.declare(entry.id, slack ? workspace.trim() : undefined);
    setWorkspace("");
    done();
  };
  return (
    <div className="card" data-testid="declare-card">
      <p className="card-text">{text}</p>
      {slack && (
        <label className="field">
          <span className="small dim">Workspace (subdomain or URL) — one connection per workspace</span>
          <input
            className="text-field"
            value={workspace}
            placeholder="acme  or  https://acme.slack.com"
            onChange={(e) => setWorkspace(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && void declare()}
          />
        </label>
      )}
      <button className="button accent" disabled={!usable} onClick={() => void declare()}>
        Add {entry.label}
        {slack ? " workspace" : ""}
      </button>
    </div>
  );
}

function Step({ n, done, title, children }: { n: number; done: boolean; title: string; children?: ReactNode }) {
  return (
    <div className="setup-step" data-testid={`step-${n}`} data-done={done} style={done && !children ? { opacity: 0.8 } : undefined}>
      <span className={done ? "step-mark accent" : "step-mark"}>{done ? "✓" : n}</span>
      <div>
        <b>{title}</b>
        {children}
      </div>
    </div>
  );
}

export function ExtensionSetup({ entry, state, context }: Props) {
  const storePage = useOutsidePage("extension_store_url");
  const [declaring, setDeclaring] = useState(false);
  const { label } = entry;
  if (state.kind === "available")
    return (
      <DeclareCard
        entry={entry}
        context={context}
        done={() => {}}
        text={`Zomet reads ${label} through your logged-in browser session — no passwords, no API keys. Add it, then connect the extension.`}
      />
    );

  const { instances } = context;
  const anyOnline = instances.some((i) => i.online);
  const active = state.kind === "active";
  const needsSession = state.kind === "needs_session";
  const names = browserProfiles(instances, groups(context.live).sourced)
    .filter((p) => p.instance !== null)
    .map((p) => profileDisplayName(p, context.labels));
  const fetch = () => void context.fetchPlatform(entry.id);
  return (
    <>
      {needsSession && (
        <div className="card amber-card" data-testid="needs-session">
          <b>{plural(state.count, "conversation")} preserved</b>
          <p className="card-text">
            Open Chrome with the Zomet extension, then fetch {label} again to attach this account to the current browser profile.
          </p>
        </div>
      )}
      <Step
        n={1}
        done={instances.length > 0}
        title={
          instances.length > 1
            ? `Zomet extension installed in ${instances.length} browsers`
            : instances.length === 1
              ? "Zomet extension installed"
              : "Install the Zomet extension"
        }
      >
        {instances.length > 1 && (
          <div className="small dim">
            {names.join(" · ")} — connect below from the one you use for {label}.
          </div>
        )}
        {instances.length === 0 && (
          <>
            <div className="small dim">It pairs with this app over a local bridge — nothing goes to the cloud.</div>
            <div className="buttons">
              <button className="button" onClick={() => openUrl(storePage).catch((f) => console.warn("opening failed", f))}>
                Get it on the Chrome Web Store ↗
              </button>
              <button className="link-button" onClick={() => invoke("open_chrome_extensions").catch((f) => console.warn(f))}>
                or load unpacked
              </button>
            </div>
          </>
        )}
      </Step>
      <Step n={2} done={active} title={needsSession ? "Reconnect your browser session" : "Connect your account"}>
        <div className="small dim">Open {label} in Chrome, then click Connect in the Zomet popup to use that tab's session.</div>
        {entry.workspace && (
          <div className="small amber">
            Do it in the exact Chrome profile that's signed into this workspace — a different profile (or one without the
            extension) won't see it.
          </div>
        )}
      </Step>
      <Step n={3} done={active} title="Fetch your messages">
        {active ? (
          <div className="buttons">
            <span className="small">✓ {state.count} conversations synced</span>
            <button className="button small" onClick={fetch}>
              Fetch again
            </button>
          </div>
        ) : (
          <>
            <div className="small dim">
              Hit <b>Fetch</b> in the popup — or trigger it from here:
            </div>
            <div className="buttons">
              <button className="button accent" disabled={!anyOnline} onClick={fetch}>
                {needsSession ? "Reconnect & fetch" : "Fetch now"}
              </button>
              {!anyOnline && <span className="small dim">no Chrome profile connected yet</span>}
            </div>
          </>
        )}
      </Step>
      {active &&
        (declaring ? (
          <DeclareCard
            entry={entry}
            context={context}
            done={() => setDeclaring(false)}
            text={
              entry.workspace
                ? "Add a second Slack workspace — it becomes its own connection you can fetch independently."
                : `Log into your other ${label} account in a separate Chrome profile, add it here, then Connect + Fetch from that profile. Distinct accounts stay separate.`
            }
          />
        ) : (
          <button className="add-toggle" onClick={() => setDeclaring(true)}>
            ＋ Add another {entry.workspace ? "workspace" : `${label} account`}
          </button>
        ))}
    </>
  );
}
