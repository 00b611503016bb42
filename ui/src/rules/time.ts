// Relative times as the lists and headers show them. Times arrive as RFC 3339 text; a missing
// or unparsable one shows as nothing rather than a figure made of NaN.

// Milliseconds since 1970 of an RFC 3339 text, or null when there is none or it does not parse.
export function parseTime(text: unknown): number | null {
  if (typeof text !== "string" || text.length === 0) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

// Short form: "just now" under a minute (a time in the future included), then whole minutes,
// hours or days with "m", "h" or "d"; nothing for a missing time.
export function shortRelativeTime(then: number | null, now: number): string {
  if (then === null) return "";
  const seconds = Math.floor((now - then) / 1000);
  if (seconds < 60) return "just now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

// Long form, for browser profiles: "just now", "5m ago", "3h ago", "2d ago"; nothing for a
// missing time.
export function longRelativeTime(then: number | null, now: number): string {
  const short = shortRelativeTime(then, now);
  return short === "" || short === "just now" ? short : `${short} ago`;
}
