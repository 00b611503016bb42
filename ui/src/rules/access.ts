// What the back end says about reading the system's databases (the Messages history, the address
// book, the notification centre): on a system with Full Disk Access, whether it is granted; on a
// system without, what the user is told instead and where each database is read from.

export type Place = { name: string; path: string; problem: string | null };

export type Access = {
  // The Messages database can be read.
  granted: boolean;
  // Where there is no Full Disk Access to grant: the back end's text in its place, and the
  // places it reads from. Both null where the grant exists.
  note: string | null;
  places: Place[] | null;
};

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

// The answer of `full_disk_access_status` as outside input; a failed call counts as not granted.
export function readAccess(answer: unknown): Access {
  const r = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  const places = Array.isArray(r.places)
    ? r.places
        .filter((p): p is Record<string, unknown> => typeof p === "object" && p !== null)
        .map((p) => ({ name: text(p.name) ?? "", path: text(p.path) ?? "", problem: text(p.problem) }))
    : null;
  return { granted: r.granted === true, note: places === null ? null : (text(r.note) ?? ""), places };
}

// Where the Messages database is read from, on a system that names its places.
export const messagesPlace = (access: Access | null): Place | null =>
  access?.places?.find((p) => p.name === "Messages") ?? null;
