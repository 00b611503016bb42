// One browser profile in the Connections view: its state, the extension's controls, the
// profile's name, forgetting or removing it, and the cards of the connections it fetches.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, invoke } from "../bridge";
import {
  fetchablePlatforms, labelFor, profileDisplayName, removalToast, type BrowserProfile, type ConnectionRecord,
} from "../rules/connections";
import { longRelativeTime, parseTime } from "../rules/time";
import type { ConnectionsContext } from "../rules/connectionsContext";

interface Props {
  profile: BrowserProfile;
  context: ConnectionsContext;
  sourced: ConnectionRecord[];
  now: number;
  dropProfile(): void;
  loadLabels(): Promise<void>;
  children: ReactNode;
}

const ARMED_MS = 4000;

export function BrowserSection({ profile, context, sourced, now, dropProfile, loadLabels, children }: Props) {
  const { instance } = profile;
  const online = instance?.online === true;
  const name = profileDisplayName(profile, context.labels);
  const label = labelFor(context.labels, profile.key) ?? "";
  const platforms = fetchablePlatforms(sourced, profile.key);
  const [editing, setEditing] = useState(false);
  const [armed, setArmed] = useState(false);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (armTimer.current) clearTimeout(armTimer.current);
  }, []);

  const run = async (call: () => Promise<void>) => {
    try {
      await call();
    } catch (failure) {
      context.toast(errorText(failure));
    }
  };
  const profileId = profile.id;
  const saveLabel = (text: string) =>
    run(async () => {
      setEditing(false);
      await invoke("set_source_label", { profileId, label: text.trim() });
      await loadLabels();
    });
  const forget = () =>
    run(async () => {
      await invoke("forget_extension_instance", { profileId });
      dropProfile();
      await context.reload();
      context.toast("Browser forgotten · platform connections kept");
    });
  const remove = () => {
    if (!armed) {
      setArmed(true);
      armTimer.current = setTimeout(() => setArmed(false), ARMED_MS);
      return;
    }
    if (armTimer.current) clearTimeout(armTimer.current);
    setArmed(false);
    void run(async () => {
      const removed = await invoke<Record<string, unknown>>("remove_browser_and_connections", { profileId });
      dropProfile();
      await context.reload();
      context.toast(removalToast(removed ?? {}));
    });
  };

  return (
    <section className="section" data-testid="browser-section" data-profile={profile.key}>
      <div className="section-head browser-head">
        <span>
          Chrome browser · {name}{" "}
          <span className={online ? "dot green" : "dot grey"} title={online ? "connected" : "offline"} />
          {instance?.version && <span className="dim">v{instance.version} </span>}
          {!online && instance?.lastSeen && (
            <span className="dim">· {longRelativeTime(parseTime(instance.lastSeen), now)}</span>
          )}
        </span>
        <span className="buttons tight">
          <button
            className="button small"
            disabled={!online}
            onClick={() => run(async () => {
              await invoke("ping_extension", { profileId });
              context.toast("Pinged");
            })}
          >
            Ping
          </button>
          <button
            className="button small"
            title="chrome.runtime.reload() — re-reads the unpacked build from disk"
            disabled={!online}
            onClick={() => run(async () => {
              await invoke("reload_extension", { profileId });
              context.toast("Reload sent — extension re-reads the build");
            })}
          >
            ⟳ Reload
          </button>
          <button
            className="button small"
            disabled={!online || platforms.length === 0}
            onClick={() => context.fetchProfile(profileId, platforms)}
          >
            ↻ Fetch
          </button>
        </span>
      </div>
      <div className="buttons tight">
        {editing ? (
          <input
            className="text-field"
            autoFocus
            placeholder="label this profile (e.g. Work)"
            defaultValue={label}
            onKeyDown={(e) => {
              if (e.key === "Enter") e.currentTarget.blur();
              else if (e.key === "Escape") {
                e.currentTarget.dataset.abandoned = "true";
                setEditing(false);
              }
            }}
            onBlur={(e) => {
              if (e.currentTarget.dataset.abandoned !== "true") void saveLabel(e.currentTarget.value);
            }}
          />
        ) : name === profile.id ? (
          <button className="link-button" title="Give this browser a name so you can tell it apart (Work, Personal, …)" onClick={() => setEditing(true)}>
            ✎ Name this browser
          </button>
        ) : (
          <button className="link-button" title="Rename this source" onClick={() => setEditing(true)}>
            ✎ rename
          </button>
        )}
        <button
          className="link-button"
          title="Forget this browser as a source. Its connections stay (marked reconnect) and messages are kept — reconnect the browser to re-bind."
          onClick={forget}
        >
          ✕ forget browser
        </button>
        {armed ? (
          <button
            className="link-button danger"
            title="This permanently deletes the connections only this browser fulfills, and their messages."
            onClick={remove}
          >
            ⚠ click again — deletes its connections + messages
          </button>
        ) : (
          <button
            className="link-button danger"
            title="Remove this browser AND delete the connections it solely fulfills, with their messages. Destructive."
            onClick={remove}
          >
            🗑 remove + data
          </button>
        )}
      </div>
      {children}
    </section>
  );
}
