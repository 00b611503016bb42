// Ending on a termination request (SIGTERM, SIGINT) with a last step of the program's own, run on
// an ordinary thread rather than inside a signal handler, so the step may take locks and write
// files.
#pragma once

#include <functional>
#include <memory>

#include "util/result.h"

namespace platform {

class TerminationRequests {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards,
  // and starts a thread that waits for either. When one arrives, the thread runs the last step
  // (when one is set) and then ends the process by that signal, as the signal itself would have.
  // Call it before any other thread starts. Error: "failed to spawn thread" (the signals are
  // then left as they were).
  static util::Result<TerminationRequests> start();

  // Sets the last step; an empty one leaves none. Waits while a step under way runs (it ends
  // the process), so once it returns an earlier step no longer runs and what it used may go.
  void set_last_step(std::function<void()> step);

  struct State;

 private:
  explicit TerminationRequests(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // shared with the waiting thread, which outlives this
};

}  // namespace platform
