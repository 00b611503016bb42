// The page a catalogue entry opens: the entry's frame and the body that walks through setting
// that kind of source up.
import { QRCodeSVG } from "qrcode.react";
import { EntryBadges } from "../components/CatalogueGrid";
import { ExtensionSetup } from "../components/ExtensionSetup";
import { FullDiskAccessPanel } from "../components/FullDiskAccessPanel";
import { GmailSetup } from "../components/GmailSetup";
import { PlatformGlyph } from "../components/PlatformGlyph";
import { useAccess } from "../hooks/useAccess";
import { grantExists, messagesPlace } from "../rules/access";
import { methodBadge, plural, thisMachine, type CatalogueEntry, type EntryState } from "../rules/connections";
import { platformColour } from "../rules/platforms";
import type { ConnectionsContext } from "../rules/connectionsContext";

interface Props {
  entry: CatalogueEntry;
  state: EntryState;
  context: ConnectionsContext;
  back(): void;
}

export function SetupPage({ entry, state, context, back }: Props) {
  const { machine } = context;
  const hint = methodBadge(entry.method, machine).hint;
  return (
    <div className="setup-page" data-testid="setup-page" data-platform={entry.id}>
      <button className="link-button" onClick={back}>
        ← Connections
      </button>
      <div className="detail-head">
        <PlatformGlyph platform={entry.id} size={34} colour={platformColour(entry.id)} />
        <div>
          <div>
            <b className="large">{entry.label}</b> <EntryBadges entry={entry} machine={machine} /> <span className="small dim">{hint}</span>
          </div>
          {/* Messages says where it reads from once it knows whether the system has a grant. */}
          {entry.id === "imessage" ? (
            <MessagesBlurb blurb={entry.blurb(machine)} />
          ) : (
            <div className="card-text">{entry.blurb(machine)}</div>
          )}
        </div>
      </div>
      <div className="setup-body">
        {entry.id === "imessage" ? (
          <MessagesBody state={state} context={context} />
        ) : entry.id === "email" ? (
          <GmailSetup context={context} />
        ) : entry.id === "whatsapp" ? (
          <WhatsAppBody state={state} context={context} />
        ) : entry.id === "x" ? (
          <XBody state={state} />
        ) : (
          <ExtensionSetup entry={entry} state={state} context={context} />
        )}
      </div>
    </div>
  );
}

// The catalogue's blurb speaks of this machine and its Full Disk Access: it shows where the system
// has the grant, and nothing stands in its place where the body says how Messages is read.
function MessagesBlurb({ blurb }: { blurb: string }) {
  const access = useAccess();
  return grantExists(access) ? <div className="card-text">{blurb}</div> : null;
}

function MessagesBody({ state, context }: { state: EntryState; context: ConnectionsContext }) {
  const { connectMessages } = context.rootActions;
  // The texts about Full Disk Access wait for the answer that says whether this system has it.
  const access = useAccess();
  const grant = grantExists(access);
  const place = messagesPlace(access);
  if (state.kind === "available")
    return (
      <div className="card">
        {grant && (
          <p className="card-text">
            Zomet reads your Messages database directly on this Mac — nothing is uploaded. It needs <b>Full Disk Access</b> first:
          </p>
        )}
        {place !== null && <p className="card-text">Zomet reads your Messages database directly — nothing is uploaded.</p>}
        <FullDiskAccessPanel />
        <button className="button accent" onClick={() => void connectMessages()}>
          Add iMessage
        </button>
      </div>
    );
  // Turned on, but the database cannot be read: the state says what it waits for, the panel why.
  if (state.kind === "waiting")
    return (
      <div className="card" data-testid="messages-waiting">
        <div className="amber">Not reading yet — {state.text}</div>
        <FullDiskAccessPanel />
        <button className="button" onClick={() => void connectMessages()}>
          ↻ Re-sync
        </button>
      </div>
    );
  return (
    <div className="card">
      <div className="green">Connected{state.count > 0 ? ` · ${state.count} conversations` : ""}</div>
      {/* Connected means the database reads: nothing shown yet is no missing grant. */}
      {grant ? (
        <p className="card-text">Reading Messages from this Mac.</p>
      ) : (
        place !== null && <p className="card-text">Reading Messages from {place.path}.</p>
      )}
      {state.count === 0 && <p className="card-text">No conversations read yet — Re-sync reads the database again.</p>}
      <button className="button" onClick={() => void connectMessages()}>
        ↻ Re-sync
      </button>
    </div>
  );
}

function WhatsAppBody({ state, context }: { state: EntryState; context: ConnectionsContext }) {
  const { phase } = context.root;
  const { machine } = context;
  const actions = context.rootActions;
  const linked = `Linked${state.count > 0 ? ` · ${state.count} conversations` : ""}`;
  if (phase.name === "syncing")
    return (
      <div className="card" data-testid="whatsapp-case" data-case="syncing">
        <div className="green">{linked}</div>
        <div>
          <span className="dot brand" /> Syncing recent messages…
        </div>
        <p className="card-text">
          WhatsApp is streaming your recent chats to {thisMachine(machine)} — this can take a moment. Older history stays on
          your phone until you pull a specific chat.
        </p>
      </div>
    );
  if (state.kind === "active")
    return (
      <div className="card" data-testid="whatsapp-case" data-case="linked">
        <div className="green">{linked}</div>
        <p className="card-text">Companion device on {thisMachine(machine)}.</p>
        <button className="button danger" onClick={actions.unlinkWhatsApp}>
          Unlink this device
        </button>
        <div className="small dim">Removes it from your phone's Linked Devices.</div>
      </div>
    );
  if (phase.name === "qr" && phase.qr)
    return (
      <div className="card" data-testid="whatsapp-case" data-case="qr">
        <div>
          <b>Scan to link this device</b>
        </div>
        <div className="qr-panel" data-testid="qr-code">
          <QRCodeSVG value={phase.qr} size={220} level="L" marginSize={0} fgColor="#000000" bgColor="#ffffff" />
        </div>
        <p className="card-text">
          On your phone: <b>WhatsApp → Settings → Linked Devices → Link a Device</b>, then scan this code.
        </p>
      </div>
    );
  if (phase.name === "connecting")
    return (
      <div className="card" data-testid="whatsapp-case" data-case="connecting">
        Connecting…
      </div>
    );
  if (state.kind === "relink")
    return (
      <div className="card" data-testid="whatsapp-case" data-case="relink">
        <p className="card-text">This device was unlinked from your phone. Re-link to continue reading WhatsApp.</p>
        <button className="button accent" onClick={actions.relinkWhatsApp}>
          Re-link WhatsApp
        </button>
      </div>
    );
  return (
    <div className="card" data-testid="whatsapp-case" data-case="add">
      <p className="card-text">
        Your phone stays the primary device — this just mirrors messages locally, like WhatsApp Web. You'll scan a QR code
        with your phone.
      </p>
      <button className="button accent" onClick={actions.connectWhatsApp}>
        Add WhatsApp
      </button>
      {phase.name === "idle" && phase.error !== undefined && (
        <div className="card-error" role="alert">
          {phase.error}
        </div>
      )}
    </div>
  );
}

function XBody({ state }: { state: EntryState }) {
  if (state.kind === "active")
    return (
      <div className="card">
        <div className="green">Connected · {plural(state.count, "conversation")}</div>
        <p className="card-text">Synced through the X API.</p>
      </div>
    );
  return (
    <div className="card">
      <div>
        <span className="badge amber">coming soon</span> end-to-end encrypted DMs
      </div>
      <p className="card-text">
        X moved personal messages to “X Chat”, which is end-to-end encrypted — “there’s no way for anyone, including X, to
        read your messages.” That also stops Zomet from reading the browser session, so the old extension path is gone. The
        only way in is the sanctioned API:
      </p>
      <ul className="steps">
        <li>
          <b>A relay service</b> — at-cost official-API access, no developer app to manage.
        </li>
        <li>
          <b>Your own X API keys</b> — paste a developer app’s credentials.
        </li>
      </ul>
      <div className="small dim">Connecting isn’t wired up yet — this is the planned path for X.</div>
    </div>
  );
}
