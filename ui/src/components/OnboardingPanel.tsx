// The first-run panel of an empty Inbox: switch on the local sources (Contacts and iMessage,
// one Full Disk Access grant), install the extension, or go straight to Connections.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../bridge";
import { useAccess } from "../hooks/useAccess";
import { grantExists, withoutGrant } from "../rules/access";
import { ExtensionCallToAction } from "./ExtensionCallToAction";
import { FullDiskAccessPanel } from "./FullDiskAccessPanel";
import { PlatformGlyph } from "./PlatformGlyph";
import { ProductGlyph } from "./ProductGlyph";

type ContactsStatus = { enabled?: unknown; available?: unknown };

const ROW_PLATFORMS = ["instagram", "whatsapp", "linkedin", "slack", "imessage", "x"];

export interface OnboardingProps {
  // Switches to the Connections tab.
  goConnections: () => void;
  // Messages counts as on from now, in the root's shared state too.
  messagesTurnedOn: () => void;
  // The local sources were turned on and wait for Full Disk Access (true), or the user skipped
  // them (false). Access arriving settles nothing: the panel stays until the user moves on.
  awaitingAccess: (waiting: boolean) => void;
}

export function OnboardingPanel({ goConnections, messagesTurnedOn, awaitingAccess }: OnboardingProps) {
  const [contacts, setContacts] = useState<ContactsStatus | null>(null);
  const [messagesOn, setMessagesOn] = useState(false);
  const [skipped, setSkipped] = useState(false);
  const [read, setRead] = useState(false);
  const [turningOn, setTurningOn] = useState(false);
  // Whether this system has Full Disk Access to grant, and what it calls this machine: the texts
  // about either wait for the answer.
  const access = useAccess();
  const grant = grantExists(access);

  // Read when the panel shows, after turning on, and when access turns out granted: Contacts
  // that become readable then bring "Set up your first connection →".
  const readContacts = useCallback(() => invoke<ContactsStatus>("contacts_status").then(setContacts).catch(() => {}), []);

  useEffect(() => {
    const status = readContacts();
    const messages = invoke<string | null>("get_setting", { key: "imessage_enabled" })
      .then((value) => value === "true" && setMessagesOn(true))
      .catch(() => {});
    const skip = invoke<string | null>("get_setting", { key: "onboarding_local_skipped" })
      .then((value) => value === "true" && setSkipped(true))
      .catch(() => {});
    Promise.allSettled([status, messages, skip]).then(() => setRead(true));
  }, [readContacts]);

  const available = contacts?.available === true;
  const localOn = contacts?.enabled === true || messagesOn;
  const offerLocal = read && !skipped && !localOn;
  // Skipping also puts the access steps away: the button that says so would otherwise do nothing.
  const needsAccess = read && !skipped && localOn && !available;

  const turnOn = async () => {
    setTurningOn(true);
    await invoke("enable_contacts").catch(() => {});
    await invoke("connect_imessage").catch(() => {});
    const answer = await invoke<ContactsStatus>("contacts_status").catch(() => null);
    setMessagesOn(true);
    messagesTurnedOn();
    if (answer) setContacts(answer);
    setTurningOn(false);
    if (answer?.available === true) goConnections();
    else awaitingAccess(true);
  };
  const skip = () => {
    setSkipped(true);
    awaitingAccess(false);
    invoke("set_setting", { key: "onboarding_local_skipped", value: "true" }).catch(() => {});
  };

  return (
    <div
      className="onboarding"
      data-testid="onboarding"
      data-state={!read ? "reading" : offerLocal ? "offer-local" : needsAccess ? "needs-access" : "settled"}
    >
      <div className="glow" />
      <div className="onboarding-brand">
        <ProductGlyph size={30} /> <span>Zomet</span>
      </div>
      <h1>One inbox for every conversation</h1>
      {access !== null && (
        <p className="lead">
          Read and triage your DMs across iMessage, Instagram, LinkedIn, Slack and more — all on this {access.machine},
          nothing uploaded.
        </p>
      )}
      <div className="glyph-row">
        {ROW_PLATFORMS.map((p) => (
          <PlatformGlyph key={p} platform={p} size={22} />
        ))}
      </div>
      {offerLocal && access !== null && (
        <div className="card local-offer">
          <div className="card-head">
            <b>Start with your {access.machine}</b> <span className="badge accent">RECOMMENDED</span>
          </div>
          <p className="card-text">
            <b>Contacts</b> names everyone across every platform. <b>iMessage</b> brings your texts in.{" "}
            {grant
              ? "Both use one Full Disk Access grant — all local."
              : withoutGrant(access) && "Both read a Mac's databases in your home folder — all local."}
          </p>
          <div className="buttons">
            <button className="button accent" onClick={turnOn} disabled={turningOn}>
              {turningOn ? "Turning on…" : "Turn on Contacts + iMessage"}
            </button>
            <button className="link-button" onClick={skip}>Skip for now</button>
          </div>
        </div>
      )}
      {needsAccess && (
        <div className="needs-access">
          {grant && (
            <p className="card-text">Almost there — grant Full Disk Access so Contacts &amp; iMessage can read, then restart.</p>
          )}
          {withoutGrant(access) && (
            <p className="card-text">Almost there — Contacts &amp; iMessage read once their databases are in place.</p>
          )}
          <FullDiskAccessPanel onAnswer={(granted) => granted && readContacts()} />
          <button className="link-button dim" onClick={skip}>
            skip local for now — I'll just connect browser platforms
          </button>
        </div>
      )}
      <ExtensionCallToAction />
      {/* Once the settings are read there is always a way on, whatever was skipped or hidden. */}
      {offerLocal || needsAccess ? (
        <button className="link-button" onClick={goConnections}>or go straight to Connections →</button>
      ) : available ? (
        <div className="local-on">
          <span className="dot" /> Contacts &amp; iMessage on
          <button className="button accent" onClick={goConnections}>Set up your first connection →</button>
        </div>
      ) : (
        read && (
          <button className="button accent" onClick={goConnections}>
            Set up your first connection →
          </button>
        )
      )}
      <div className="onboarding-foot">
        <span className="dot" /> local-first · never uploaded · open source
      </div>
    </div>
  );
}
