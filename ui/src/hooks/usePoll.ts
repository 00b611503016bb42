import { useEffect, useRef } from "react";

// Calls `poll` at once and then every `ms` milliseconds while the component is on the page (and
// `active` holds). A round is skipped while the previous call is still outstanding, so a slow
// command (commands run one at a time) never has polls queuing up behind it.
export function usePoll(poll: () => Promise<unknown>, ms: number, active = true): void {
  const latest = useRef(poll);
  latest.current = poll;
  useEffect(() => {
    if (!active) return;
    let outstanding = false;
    let stopped = false;
    const round = () => {
      if (outstanding || stopped) return;
      outstanding = true;
      latest.current()
        .catch(() => {})
        .finally(() => {
          outstanding = false;
        });
    };
    round();
    const timer = setInterval(round, ms);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [ms, active]);
}
