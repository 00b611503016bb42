// A poll loop: calls `poll` at once and then every `ms` milliseconds until stopped. A round is
// skipped while the previous call is still outstanding, so a slow command (the back end runs
// commands one at a time) never has polls queuing up behind it. A failed call only ends its
// round. Answers the function that stops the loop.
export function startPoll(poll: () => Promise<unknown>, ms: number): () => void {
  let outstanding = false;
  let stopped = false;
  const round = () => {
    if (outstanding || stopped) return;
    outstanding = true;
    let call: Promise<unknown>;
    try {
      call = poll();
    } catch (failure) {
      call = Promise.reject(failure);
    }
    call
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
}
