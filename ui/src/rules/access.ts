// What the back end says about reading the system's databases (the Messages history, the address
// book, the notification centre): on a system with Full Disk Access, whether it is granted; on a
// system without, what the user is told instead and where each database is read from; on every
// system, what the texts that describe this machine call it.

export type Place = { name: string; path: string; problem: string | null };

export type Access = {
  // The back end answered; false when the call failed, and nothing is known of this system.
  known: boolean;
  // The Messages database can be read.
  granted: boolean;
  // What the texts that describe this machine call it: "Mac" in "this Mac", "your Mac".
  machine: string;
  // Where there is no Full Disk Access to grant: the back end's text in its place, and the
  // places it reads from. Both null where the grant exists.
  note: string | null;
  places: Place[] | null;
};

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

// The machine's name when the back end does not give one: true of every machine.
const ANY_MACHINE = "computer";

// The answer of `full_disk_access_status` as outside input.
export function readAccess(answer: unknown): Access {
  const r = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  const places = Array.isArray(r.places)
    ? r.places
        .filter((p): p is Record<string, unknown> => typeof p === "object" && p !== null)
        .map((p) => ({ name: text(p.name) ?? "", path: text(p.path) ?? "", problem: text(p.problem) }))
    : null;
  const machine = text(r.machine);
  return {
    known: true,
    granted: r.granted === true,
    machine: machine !== null && machine !== "" ? machine : ANY_MACHINE,
    note: places === null ? null : (text(r.note) ?? ""),
    places,
  };
}

// A call that failed: neither granted nor said to have no grant, so no panel offers the steps
// of a grant this system may not have.
export const UNKNOWN_ACCESS: Access = { known: false, granted: false, machine: ANY_MACHINE, note: null, places: null };

// Whether this system has Full Disk Access to grant: it answered, and named no places instead.
export const grantExists = (access: Access | null): boolean => access !== null && access.known && access.places === null;

// Whether this system has no Full Disk Access to grant: it named the places it reads instead.
export const withoutGrant = (access: Access | null): boolean => access !== null && access.places !== null;

// Where the Messages database is read from, on a system that names its places.
export const messagesPlace = (access: Access | null): Place | null =>
  access?.places?.find((p) => p.name === "Messages") ?? null;

// What Messages waits for before it can read its database, as its state says it; null when it
// can read it.
export function messagesWait(access: Access): string | null {
  if (access.granted) return null;
  if (!access.known) return "could not check the Messages database";
  if (grantExists(access)) return "waiting for Full Disk Access";
  return "waiting for the Messages database";
}
