// The Settings tab: the texts that steer drafting and triage (and the user's own name), the
// background sync interval, the agent's auto-send switch, the debug bundle and the agent
// integration cards. Every value is a setting of the store.
import { useEffect, useRef, useState } from "react";
import { errorText, invoke, openUrl } from "../bridge";
import { OWN_NAME_SETTING } from "../rules/conversations";
import {
  AUTOSEND_SETTING,
  DEFAULT_PERSONA,
  INTERVAL_SETTING,
  INTERVALS,
  intervalLabel,
  parseInterval,
  storeLocation,
} from "../rules/settings";

export type SettingsTexts = { triageContext: string; draftTone: string; draftSignature: string; selfName: string };

const TEXT_KEYS: ReadonlyArray<[keyof SettingsTexts, string, string]> = [
  ["triageContext", "triage_context", "Triage persona"],
  ["draftTone", "draft_tone", "Draft tone"],
  ["draftSignature", "draft_signature", "Draft sign-off"],
  ["selfName", OWN_NAME_SETTING, "Your name"],
];

const MCP_DOCS_URL = "https://zomet.app/docs/mcp";
const MCP_EXAMPLE = [
  "{",
  '  "mcp": {',
  '    "servers": {',
  '      "zomet": { "command": "zomet-mcp" }',
  "    }",
  "  }",
  "}",
].join("\n");
const CLI_EXAMPLE = ["$ zomet inbox", "$ zomet inbox --platform linkedin", "$ zomet search apartment --json | jq ."].join("\n");

type Props = {
  texts: SettingsTexts;
  saved: (texts: SettingsTexts) => void;
  showToast: (text: string, ms: number) => void;
};

export function SettingsView({ texts, saved, showToast }: Props) {
  // The user's edits over the root's values: a field not edited follows the root.
  const [edits, setEdits] = useState<Partial<SettingsTexts>>({});
  const draft: SettingsTexts = { ...texts, ...edits };
  const [interval, setIntervalMinutes] = useState<number | null>(null);
  const [autoSend, setAutoSend] = useState<boolean | null>(null);
  const [autoSendBusy, setAutoSendBusy] = useState(false);
  const [autoSendError, setAutoSendError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [savedMark, setSavedMark] = useState(false);
  const [exportText, setExportText] = useState<string | null>(null);
  const [location, setLocation] = useState("");
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const later = (run: () => void, ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      run();
    }, ms);
    timers.current.add(timer);
  };

  useEffect(() => {
    let live = true;
    invoke<string | null>("get_setting", { key: INTERVAL_SETTING })
      .catch(() => null)
      .then((value) => live && setIntervalMinutes(parseInterval(value)));
    invoke<string | null>("get_setting", { key: AUTOSEND_SETTING })
      .catch(() => null)
      .then((value) => live && setAutoSend(value === "true"));
    invoke<{ dataDir?: unknown }>("get_data_paths")
      .then((paths) => live && typeof paths.dataDir === "string" && setLocation(storeLocation(paths.dataDir)))
      .catch(() => {});
    const pending = timers.current;
    return () => {
      live = false;
      for (const timer of pending) clearTimeout(timer);
    };
  }, []);

  const changed = TEXT_KEYS.some(([field]) => draft[field] !== texts[field]);

  const chooseInterval = (minutes: number) => {
    setIntervalMinutes(minutes);
    invoke("set_setting", { key: INTERVAL_SETTING, value: String(minutes) }).catch((failure) =>
      console.warn("the sync interval was not stored", failure),
    );
  };

  // The switch shows what the store holds: the new state only once its write succeeded, so it
  // never reads "Disabled" while the executor would still send.
  const toggleAutoSend = async () => {
    if (autoSend === null || autoSendBusy) return;
    const next = !autoSend;
    setAutoSendBusy(true);
    try {
      await invoke("set_setting", { key: AUTOSEND_SETTING, value: next ? "true" : "false" });
      setAutoSend(next);
      setAutoSendError(null);
    } catch (failure) {
      setAutoSendError(`Not changed: ${errorText(failure)}`);
    } finally {
      setAutoSendBusy(false);
    }
  };

  const save = async () => {
    const values = { ...draft };
    const results = await Promise.allSettled(
      TEXT_KEYS.map(([field, key]) => invoke("set_setting", { key, value: values[field] })),
    );
    const failed = TEXT_KEYS.filter((_, i) => results[i].status === "rejected").map(([, , label]) => label);
    if (failed.length > 0) {
      for (const r of results) if (r.status === "rejected") console.warn("a setting was not stored", r.reason);
      setSaveError(`Not saved: ${failed.join(", ")}`);
      return;
    }
    setSaveError(null);
    saved(values);
    setEdits({});
    showToast("Settings saved", 3000);
    setSavedMark(true);
    later(() => setSavedMark(false), 2500);
  };

  const exportBundle = async () => {
    setExportText("Zipping…");
    try {
      // The archive goes to the desktop folder when there is one, else elsewhere: its answered path
      // says where.
      const archive = await invoke<string>("export_debug_bundle");
      setExportText(`Saved to ${archive} · revealed in the file manager ✓`);
    } catch (failure) {
      setExportText(`Failed: ${errorText(failure)}`);
    }
    later(() => setExportText(null), 5000);
  };

  const field = (name: keyof SettingsTexts) => ({
    value: draft[name],
    onChange: (e: { target: { value: string } }) => setEdits((edited) => ({ ...edited, [name]: e.target.value })),
  });

  return (
    <div className="settings" data-testid="settings">
      <section className="settings-section">
        <div className="settings-title">Triage persona</div>
        <p className="settings-text">
          Who you are and what matters to you. The on-device model uses this to prioritise and summarise every
          conversation. Leave blank to use the built-in default.
        </p>
        <textarea rows={6} placeholder={DEFAULT_PERSONA} aria-label="Triage persona" {...field("triageContext")} />
        {draft.triageContext === "" && (
          <button className="link-button" onClick={() => setEdits((e) => ({ ...e, triageContext: DEFAULT_PERSONA }))}>
            Use default as a starting point
          </button>
        )}
      </section>
      <section className="settings-section">
        <div className="settings-title">Draft tone</div>
        <p className="settings-text">
          Optional style for AI-drafted replies — e.g. “friendly and concise”, “warm but professional”.
        </p>
        <input placeholder="(optional)" aria-label="Draft tone" {...field("draftTone")} />
      </section>
      <section className="settings-section">
        <div className="settings-title">Draft sign-off</div>
        <p className="settings-text">Optional sign-off appended to drafted replies — e.g. your first name.</p>
        <input placeholder="(optional)" aria-label="Draft sign-off" {...field("draftSignature")} />
      </section>
      <section className="settings-section">
        <div className="settings-title">Your name</div>
        <p className="settings-text">
          The name others see for you. Zomet uses it to recognise your own messages and to hide conversations with
          yourself alone.
        </p>
        <input placeholder="(optional)" aria-label="Your name" {...field("selfName")} />
      </section>
      <section className="settings-section">
        <div className="settings-title">Background sync</div>
        <p className="settings-text">
          How often Zomet pulls new messages on its own. This is a human-paced product — infrequent reads stay well
          clear of platform detection. For “check now,” tell your agent: it triggers an on-demand sync through the
          MCP. Applies to the next cycle.
        </p>
        <div className="buttons">
          {INTERVALS.map((minutes) => (
            <button
              key={minutes}
              className={interval === minutes ? "button filled" : "button"}
              aria-pressed={interval === minutes}
              onClick={() => chooseInterval(minutes)}
            >
              {intervalLabel(minutes)}
            </button>
          ))}
        </div>
      </section>
      <section className="settings-section">
        <div className="settings-title">Agent auto-send</div>
        <p className="settings-text">
          When ON, drafts that Kavor (the MCP agent) approves are sent automatically through the safety guards
          (rate-limit + anti-broadcast) — without you confirming each one. OFF by default: the approval queue is the
          safe path. Applies immediately.
        </p>
        <button
          className={autoSend ? "button autosend on" : "button autosend"}
          data-testid="autosend"
          disabled={autoSend === null || autoSendBusy}
          onClick={toggleAutoSend}
        >
          {autoSend ? "● Enabled — agent can send approved drafts" : "○ Disabled — you approve every send"}
        </button>
        {autoSendError !== null && (
          <div className="card-error" role="alert">
            {autoSendError}
          </div>
        )}
      </section>
      <div className="settings-save">
        <button className="button accent" disabled={!changed} onClick={save}>
          Save
        </button>
        {savedMark && <span className="accent small">saved ✓</span>}
        {saveError !== null && (
          <span className="card-error" role="alert">
            {saveError}
          </span>
        )}
        <span className="settings-location mono small dim">{location}</span>
      </div>
      <section className="settings-section">
        <div className="settings-title">Diagnostics</div>
        <p className="settings-text">
          Zip local logs (activity + request/response trace + a state summary) to your Desktop — send it over to
          debug, or hand it to your own AI agent. No message content, tokens, or the database are included.
        </p>
        <button className="button" disabled={exportText === "Zipping…"} onClick={exportBundle}>
          {exportText ?? "Export debug bundle →"}
        </button>
      </section>
      <section className="settings-section">
        <div className="settings-title">Agent Integrations</div>
        <div className="card">
          <div className="card-head">
            <span className="dot" />
            MCP Server <span className="badge">available</span>
            <button
              className="link-button settings-docs"
              onClick={() => openUrl(MCP_DOCS_URL).catch((failure) => console.warn("the page did not open", failure))}
            >
              Docs →
            </button>
          </div>
          <p className="card-text">
            Gives AI agents read access to your conversations. Works with OpenClaw, Claude Desktop, Cursor, and any MCP
            client.
          </p>
          <pre className="settings-pre">{MCP_EXAMPLE}</pre>
          <div className="small dim">
            Tools: {["list_conversations", "get_messages", "search"].join(" · ")}
          </div>
        </div>
        <div className="card">
          <div className="card-head">
            <span className="dot amber" />
            CLI <span className="badge">coming soon</span>
          </div>
          <p className="card-text">
            Query your message store from the terminal. Pipe to jq, search across platforms, build scripts.
          </p>
          <pre className="settings-pre">{CLI_EXAMPLE}</pre>
        </div>
      </section>
    </div>
  );
}
