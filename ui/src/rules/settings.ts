// Pure rules of the Settings view: the stored sync interval read as strictly as the back end
// reads it, the interval buttons' labels, and the built-in default persona.

export const INTERVAL_SETTING = "sync_interval_minutes";
export const AUTOSEND_SETTING = "agent_autosend_enabled";
export const INTERVALS: readonly number[] = [30, 60, 180, 360, 720];
export const DEFAULT_INTERVAL = 60;

export const DEFAULT_PERSONA =
  "Tech founder and engineering lead. Prioritize anything from teammates, clients, or about production issues. Recruiting outreach and casual chat is low priority. If a conversation has no messages or only a participant name, classify it as noise with summary 'No messages loaded' — do NOT invent or guess what the conversation is about.";

// The interval a stored text means: an optional "+" and then decimal digits only, as the back
// end parses it; anything else (missing, empty, "45abc", "abc") is the default.
export function parseInterval(stored: unknown): number {
  if (typeof stored !== "string" || !/^\+?[0-9]+$/.test(stored)) return DEFAULT_INTERVAL;
  const minutes = Number(stored);
  return Number.isSafeInteger(minutes) ? minutes : DEFAULT_INTERVAL;
}

// "every 30m", "every 1h", "every 12h".
export function intervalLabel(minutes: number): string {
  if (minutes < 60) return `every ${minutes}m`;
  if (minutes === 60) return "every 1h";
  return `every ${minutes / 60}h`;
}

// Where the store lives, from the data folder that `get_data_paths` answers.
export function storeLocation(dataDir: string): string {
  return `stored locally in ${dataDir.replace(/\/+$/, "")}/zomet.db`;
}
