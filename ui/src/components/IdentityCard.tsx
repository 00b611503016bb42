// The Contacts row of the Connections view: whether names come from the Mac's address book.
import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { useAccess } from "../hooks/useAccess";
import { grantExists } from "../rules/access";

type Status = { enabled: boolean; available: boolean; loaded: number };

export function IdentityCard({ goPeople }: { goPeople(): void }) {
  const [status, setStatus] = useState<Status | null>(null);
  // Whether what Contacts waits for is a Full Disk Access grant: the text waits for the answer.
  const access = useAccess();
  useEffect(() => {
    invoke<Record<string, unknown>>("contacts_status")
      .then((r) =>
        setStatus({
          enabled: r?.enabled === true,
          available: r?.available === true,
          loaded: typeof r?.contactsLoaded === "number" ? r.contactsLoaded : 0,
        }),
      )
      .catch(() => {});
  }, []);
  if (status === null || access === null) return null;
  const ready = status.enabled && status.available;
  const text = ready
    ? `${status.loaded} contacts · names your People`
    : status.enabled
      ? grantExists(access)
        ? "Full Disk Access needed — finish in People"
        : "Contacts can't be read yet — finish in People"
      : grantExists(access)
        ? "Name your People from macOS Contacts"
        : "Name your People from your Contacts";
  return (
    <section className="section" data-testid="identity">
      <div className="section-head">Identity</div>
      <div className="row-card">
        <b>Contacts</b> <span className="badge">local</span> {ready && <span className="dot green" />}
        <span className="small dim">{text}</span>
        <button className="button right" onClick={goPeople}>
          {ready ? "Manage in People →" : "Set up in People →"}
        </button>
      </div>
    </section>
  );
}
