// Termination requests (SIGTERM, SIGINT) as something a loop waits for beside its other
// descriptors, so that the loop itself takes its last step, with its own state, before the
// process ends by the signal.
#pragma once

#include <optional>

#include "util/result.h"

namespace platform {

class TerminationSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts afterwards) and
  // opens a descriptor that becomes readable when one of them arrives. Call it before any other
  // thread starts. Error: the system's message (the signals are then left as they were).
  static util::Result<TerminationSignals> open();
  TerminationSignals(TerminationSignals&& other) noexcept;
  TerminationSignals& operator=(TerminationSignals&&) = delete;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  ~TerminationSignals();

  int fd() const { return fd_; }
  // The signal that arrived (read from the descriptor), or nothing.
  std::optional<int> take();

  // Ends the process by `signal`, as the signal itself would have.
  [[noreturn]] static void end_by(int signal);

 private:
  explicit TerminationSignals(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
