// The Identity banner of the People tab: naming people from the address book by matching their
// handles to contacts, in one of four states by the Contacts status. Nothing shows until the
// status answers.
import { useCallback, useEffect, useState } from "react";
import { errorText, invoke } from "../bridge";
import { useAccess } from "../hooks/useAccess";
import { grantExists, withoutGrant } from "../rules/access";
import {
  bannerState,
  bareHandle,
  plural,
  readContactsStatus,
  readSeedPreview,
  type ContactsStatus,
  type SeedPreview,
} from "../rules/people";
import { FullDiskAccessPanel } from "./FullDiskAccessPanel";

function RestartButton() {
  return (
    <button className="link-button" onClick={() => invoke("restart_app").catch(() => {})}>
      ↻ Quit &amp; reopen Zomet
    </button>
  );
}

// Enabled but not readable. Whether a restart picks up a grant depends on the system having one:
// the text waits for the answer that says so.
function ContactsUnreachable() {
  const access = useAccess();
  const grant = grantExists(access);
  return (
    <>
      <div className="card-head">
        <span className="warn">◇</span> Contacts not reachable
      </div>
      {grant && (
        <p className="card-text">
          Zomet can't read your Contacts yet. If you just granted Full Disk Access, macOS only applies it after a
          restart — quit &amp; reopen to pick it up.
        </p>
      )}
      {withoutGrant(access) && <p className="card-text">Zomet can't read your Contacts yet.</p>}
      <FullDiskAccessPanel />
      {grant && <RestartButton />}
    </>
  );
}

type Props = { showToast: (text: string, ms: number) => void; peopleChanged: () => void };

export function IdentityBanner({ showToast, peopleChanged }: Props) {
  const [status, setStatus] = useState<ContactsStatus | null>(null);
  const [preview, setPreview] = useState<SeedPreview | null>(null);
  const [enabling, setEnabling] = useState(false);
  const [enableFailed, setEnableFailed] = useState(false);
  const [naming, setNaming] = useState(false);
  const [reviewing, setReviewing] = useState(false);
  // What this machine is called: the text that names it waits for the answer.
  const access = useAccess();

  const readPreview = useCallback(
    () =>
      invoke("preview_contact_seed")
        .then((answer) => setPreview(readSeedPreview(answer)))
        .catch(() => {}),
    [],
  );
  const readStatus = useCallback(
    () =>
      invoke("contacts_status")
        .then((answer) => {
          const next = readContactsStatus(answer);
          setStatus(next);
          if (next?.enabled && next.available) readPreview();
        })
        .catch(() => {}),
    [readPreview],
  );

  useEffect(() => {
    readStatus();
  }, [readStatus]);

  const enable = async () => {
    setEnabling(true);
    try {
      const answer = await invoke<{ available?: unknown }>("enable_contacts");
      setEnableFailed(answer?.available === false);
    } catch {
      setEnableFailed(true);
    } finally {
      setEnabling(false);
    }
    await readStatus();
  };

  const disconnect = async () => {
    try {
      await invoke("disable_contacts");
      setPreview(null);
      await readStatus();
      showToast("Contacts disconnected", 2500);
      peopleChanged();
    } catch {
      // the banner stays as it is
    }
  };

  const nameThem = async () => {
    setNaming(true);
    try {
      const r = await invoke<{ applied?: number; peopleNow?: number }>("apply_contact_seed");
      const applied = r?.applied ?? 0;
      showToast(
        `Named ${applied} ${plural(applied, "handle", "handles")} from Contacts · ${r?.peopleNow ?? 0} people`,
        5000,
      );
      peopleChanged();
      readPreview();
    } catch (failure) {
      showToast(`Seed failed: ${errorText(failure)}`, 5000);
    } finally {
      setNaming(false);
    }
  };

  if (status === null) return null;
  const state = bannerState(status, preview);
  return (
    <div className="card identity" data-testid="identity-banner" data-state={state}>
      {state === "disabled" && (
        <>
          <div className="card-head">
            <span className="accent">◇</span> Name everyone from your Contacts
          </div>
          {access !== null && (
            <p className="card-text">
              Match handles to your {grantExists(access) && "macOS "}Contacts so people show their real names — runs on
              this {access.machine}, nothing uploaded.
            </p>
          )}
          <div className="buttons">
            <button className="button accent" disabled={enabling} onClick={enable}>
              {enabling ? "Enabling…" : "Enable Contacts"}
            </button>
            <span className="small dim">reversible · all local</span>
          </div>
          {enableFailed && (
            <>
              <FullDiskAccessPanel />
              {grantExists(access) && <RestartButton />}
            </>
          )}
        </>
      )}
      {state === "unreachable" && <ContactsUnreachable />}
      {state === "synced" && (
        <div className="card-head">
          <span className="dot" />
          Synced with Contacts · {status.contactsLoaded} contacts{" "}
          <button className="link-button" onClick={readPreview}>
            re-scan
          </button>{" "}
          ·{" "}
          <button
            className="link-button"
            title="Stop reading Contacts (reversible; keeps already-named people)"
            onClick={disconnect}
          >
            disconnect
          </button>
        </div>
      )}
      {state === "matches" && preview !== null && (
        <>
          <div className="card-head">
            ✦ <span className="accent">{preview.matchedHandles}</span>
            {plural(preview.matchedHandles, " handle matches", " handles match")} your Contacts →{" "}
            <span className="accent">{preview.distinctPeople}</span> named{" "}
            {plural(preview.distinctPeople, "person", "people")}
          </div>
          <div className="small dim">from {preview.contactsLoaded} contacts · reversible · all local</div>
          <div className="buttons">
            <button className="button accent" disabled={naming} onClick={nameThem}>
              {naming ? "Naming…" : `Name them (${preview.pendingHandles})`}
            </button>
            {preview.samples.length > 0 && (
              <button className="link-button" onClick={() => setReviewing(!reviewing)}>
                {reviewing ? "▾ hide matches" : "▸ review matches"}
              </button>
            )}
          </div>
          {reviewing && (
            <div className="identity-samples">
              {preview.samples.map((s, i) => (
                <div key={i} className="small mono">
                  {s.platform} {bareHandle(s.handle)} → {s.contact}
                </div>
              ))}
              {preview.matchedHandles > preview.samples.length && (
                <div className="small dim">+{preview.matchedHandles - preview.samples.length} more…</div>
              )}
            </div>
          )}
        </>
      )}
    </div>
  );
}
