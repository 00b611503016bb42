// One connection's page: its source, which browser profile fetches it, its label and tag,
// fetching it now and removing it.
import { useRef, useState } from "react";
import { invoke } from "../bridge";
import { PlatformGlyph } from "../components/PlatformGlyph";
import { StatusChip } from "../components/ConnectionCard";
import {
  browserProfiles, connectionTitle, detailStatusText, groups, instanceOf, labelFor, labelSaveUpdate, primarySource,
  profileName, safeProfileId, TAGS, tagChoiceUpdate, thisMachine, type ConnectionRecord,
} from "../rules/connections";
import { platformColour, platformName } from "../rules/platforms";
import type { ConnectionsContext } from "../rules/connectionsContext";

interface Props {
  connection: ConnectionRecord;
  context: ConnectionsContext;
  back(): void;
}

export function ConnectionDetail({ connection: c, context, back }: Props) {
  const [labelText, setLabelText] = useState(c.label ?? "");
  const [removeArmed, setRemoveArmed] = useState(false);
  const { instances, labels, machine } = context;
  const primary = primarySource(c);
  const profile = primary?.chromeProfileId ?? "local";
  // A browser connection no profile has fetched yet belongs to no profile, and to no machine.
  const unfetched = profile === "local" && primary?.chromeProfileId !== "local" && c.method === "extension";
  const profileTitle = (() => {
    if (unfetched) return "no browser profile yet";
    if (profile === "local") return thisMachine(machine);
    const key = safeProfileId(profile);
    const known = browserProfiles(instances, groups(context.live).sourced).find((p) => p.key === key);
    return `Chrome · ${labelFor(labels, key) || known?.instance?.profileName || profile}`;
  })();
  const instance = profile === "local" ? null : instanceOf(profile, instances);
  const browserSources = c.sources.filter((s) => s.chromeProfileId !== null);

  // The updates run one after another, so a label saved on blur cannot land after the tag choice
  // that caused the blur.
  const updates = useRef<Promise<unknown>>(Promise.resolve());
  const update = (fields: { label: string | null; category: string | null } | null) => {
    if (fields === null) return;
    updates.current = updates.current
      .then(() => invoke("update_connection", { id: c.id, update: fields }))
      .then(context.reload)
      .catch((failure) => console.warn("updating the connection failed", failure));
  };
  const saveLabel = () => update(labelSaveUpdate(c, labelText));
  const chooseTag = (tag: string) => update(tagChoiceUpdate(c, labelText, tag));
  const choosePrimary = (chromeProfileId: string) => {
    if (primary?.chromeProfileId === chromeProfileId) return;
    invoke("set_primary_source", { connectionId: c.id, chromeProfileId })
      .then(context.reload)
      .catch((failure) => console.warn("choosing the source failed", failure));
  };

  const sourceRow = (() => {
    if (primary?.chromeProfileId && primary.chromeProfileId !== "local")
      return <span>Chrome · {profileName(primary.chromeProfileId, instances, machine)}</span>;
    if (primary?.chromeProfileId === "local" || c.method !== "extension") return <span>{thisMachine(machine)}</span>;
    return <span className="amber">no browser source — reconnect in Chrome</span>;
  })();

  return (
    <div className="connection-detail" data-testid="connection-detail">
      <button className="link-button" onClick={back}>
        ← {unfetched ? "Connections" : profileTitle}
      </button>
      <div className="detail-head">
        <PlatformGlyph platform={c.platform} size={34} colour={platformColour(c.platform)} />
        <div>
          <div>
            <b className="large">{connectionTitle(c)}</b> <StatusChip status={c.status} text={detailStatusText(c)} />
          </div>
          <div className="small dim">
            {platformName(c.platform)} · {profileTitle}
          </div>
        </div>
        {instance?.online && (
          <button className="button right" onClick={() => context.fetchProfile(instance.profileId, [c.platform])}>
            ↻ Fetch now
          </button>
        )}
      </div>
      <div className="panel rows">
        <div className="row">
          <span className="row-label">Source</span>
          {sourceRow}
        </div>
        {browserSources.length > 1 && (
          <div className="row" data-testid="fetch-via">
            <span className="row-label">Fetch via</span>
            <span className="buttons tight">
              {browserSources.map((s) => (
                <button key={s.chromeProfileId} className="button small" onClick={() => choosePrimary(s.chromeProfileId!)}>
                  {profileName(s.chromeProfileId, instances, machine)}
                  {s === primary ? " ✓" : ""}
                </button>
              ))}
            </span>
          </div>
        )}
        <div className="row">
          <span className="row-label">Label</span>
          <input
            className="text-field"
            aria-label="Label"
            value={labelText}
            placeholder={`e.g. Work ${platformName(c.platform)}`}
            onChange={(e) => setLabelText(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
            onBlur={saveLabel}
          />
          <span className="small dim">saves on ↵ / blur</span>
        </div>
        <div className="row">
          <span className="row-label">Tag</span>
          <span className="buttons tight">
            {TAGS.map((tag) => (
              <button
                key={tag}
                className={c.category === tag ? "button small chosen" : "button small"}
                aria-pressed={c.category === tag}
                onClick={() => chooseTag(tag)}
              >
                {tag}
              </button>
            ))}
          </span>
        </div>
      </div>
      <div className="buttons">
        {removeArmed ? (
          <>
            <button
              className="button danger"
              onClick={async () => {
                setRemoveArmed(false);
                if (await context.removeConnection(c.id)) back();
              }}
            >
              Click again to remove
            </button>
            <button className="link-button" onClick={() => setRemoveArmed(false)}>
              cancel
            </button>
          </>
        ) : (
          <button
            className="button"
            title="Remove this connection (it stays removed even if the source re-fetches)"
            onClick={() => setRemoveArmed(true)}
          >
            Remove connection
          </button>
        )}
      </div>
    </div>
  );
}
