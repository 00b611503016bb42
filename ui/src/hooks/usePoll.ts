import { useEffect, useRef } from "react";
import { startPoll } from "../rules/poll";

// The poll loop of `startPoll` while the component is on the page and `active` holds; the
// latest `poll` is called each round.
export function usePoll(poll: () => Promise<unknown>, ms: number, active = true): void {
  const latest = useRef(poll);
  latest.current = poll;
  useEffect(() => (active ? startPoll(() => latest.current(), ms) : undefined), [ms, active]);
}
