// The Gmail setup body: whether the gog client is installed, how to install and authorise it,
// and the authorised inboxes, each added as its own connection.
import { useCallback, useEffect, useState } from "react";
import { errorText, invoke, openUrl } from "../bridge";
import { useAccess } from "../hooks/useAccess";
import { hostOf, useOutsidePage } from "../hooks/useOutsidePage";
import { grantExists } from "../rules/access";
import { addressConnected } from "../rules/connections";
import type { ConnectionsContext } from "../rules/connectionsContext";

type Account = { address: string };

function readAccounts(value: unknown): Account[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((a): a is { address: string } => typeof a === "object" && a !== null && typeof a.address === "string")
    .map((a) => ({ address: a.address }));
}

export function GmailSetup({ context }: { context: ConnectionsContext }) {
  const homePage = useOutsidePage("gog_home_url");
  // Where the tokens are kept and how the CLI is installed differ by system: the texts wait for
  // the access answer, which tells the system with a Full Disk Access grant from the others.
  const access = useAccess();
  const [installed, setInstalled] = useState<boolean | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  const [listing, setListing] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [addError, setAddError] = useState<string | null>(null);

  const loadAccounts = useCallback(async () => {
    setListing(true);
    try {
      setAccounts(readAccounts(await invoke("gog_auth_list")));
      setListError(null);
    } catch (failure) {
      setListError(errorText(failure));
    } finally {
      setListing(false);
    }
  }, []);
  const check = useCallback(async () => {
    const reply = await invoke<{ installed?: unknown }>("gog_status");
    const found = reply?.installed === true;
    setInstalled(found);
    if (found) await loadAccounts();
  }, [loadAccounts]);
  useEffect(() => {
    check().catch(() => setInstalled(false));
  }, [check]);

  if (installed === null || access === null) return null;
  const grant = grantExists(access);
  if (!installed)
    return (
      <div className="card" data-testid="gmail-install">
        <p className="card-text">
          Email uses the <b>gog</b> CLI — the official Gmail API, run locally.{" "}
          {grant ? "Your tokens stay in the macOS keychain" : `Your tokens stay with gog on this ${access.machine}`}; Zomet
          never sees them.
        </p>
        <ol className="steps">
          <li>
            {grant ? (
              <>
                Install it: <code>brew install gogcli</code>
              </>
            ) : (
              <>
                Install it: see <b>{hostOf(homePage)}</b>
              </>
            )}
          </li>
          <li>
            Authorize an inbox: <code>gog auth login</code>
          </li>
          <li>
            Come back and hit <b>Re-check</b>
          </li>
        </ol>
        <div className="buttons">
          <button className="button" onClick={() => openUrl(homePage).catch((f) => console.warn("opening failed", f))}>
            {hostOf(homePage)} ↗
          </button>
          <button className="button" onClick={() => check().catch((f) => console.warn("re-check failed", f))}>
            {listing ? "Checking…" : "↻ Re-check"}
          </button>
        </div>
      </div>
    );
  if (accounts.length === 0)
    return (
      <div className="card" data-testid="gmail-no-accounts">
        <p className="card-text">gog is installed, but no Gmail-authorized inbox yet. Authorize one in a terminal:</p>
        <pre className="code-block">gog auth login</pre>
        <button className="button" onClick={() => void loadAccounts()}>
          {listing ? "Checking…" : "↻ Re-check for inboxes"}
        </button>
        {listError !== null && <div className="card-error">{listError}</div>}
      </div>
    );

  const connect = async (address: string) => {
    setBusy(address);
    setAddError(null);
    try {
      await context.rootActions.connectGmail(address);
    } catch (failure) {
      setAddError(errorText(failure));
    } finally {
      setBusy(null);
    }
  };
  return (
    <div className="card" data-testid="gmail-accounts">
      <p className="card-text">
        Add the inboxes you want Zomet to read. Each becomes its own connection; new mail syncs on a schedule. Sending is
        approval-gated.
      </p>
      {accounts.map(({ address }) => {
        const connected = addressConnected(address, context.connections);
        return (
          <div key={address} className="row" data-testid="gmail-account">
            {connected && <span className="dot green" />}
            <span className="mono">{address}</span>
            {connected ? (
              <button className="button small right" disabled={busy === address} onClick={() => void connect(address)}>
                {busy === address ? "Syncing…" : "↻ Re-sync"}
              </button>
            ) : (
              <button className="button accent small right" disabled={busy !== null} onClick={() => void connect(address)}>
                {busy === address ? "Adding…" : "Add"}
              </button>
            )}
          </div>
        );
      })}
      {addError !== null && <div className="card-error">{addError}</div>}
      <div className="small dim">Read through the official Gmail API via gog · tokens stay in the OS keychain</div>
    </div>
  );
}
