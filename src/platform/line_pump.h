// The reading side of a long-lived child: one thread that reads the child's standard output and
// standard error line by line (through 8 KiB reads, in time linear in what was read) and hands
// each line to its handler, and a write of one piece of text that gives up at a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "util/result.h"

namespace platform {

// The longest line of standard output handed over: a longer one is skipped as it streams, with a
// log line when it starts and one when it ends, so neither it nor output without line feeds is
// ever held whole, and the lines after it are read as usual.
inline constexpr size_t kMaxOutputLine = size_t{8} << 20;

class LinePump {
 public:
  struct Handlers {
    // One line of standard output without its line feed (a last line without one included; one
    // longer than kMaxOutputLine never); answering false stops reading standard output, as if it
    // had ended.
    std::function<bool(std::string_view line)> out_line;
    // Standard output ended, failed or was stopped by out_line; called once.
    std::function<void()> out_end;
    // One line of standard error without its line feed (a long one in pieces of 64 KiB).
    std::function<void(std::string_view line)> err_line;
  };

  // Reads copies of the two descriptors (-1 for none) on a thread of its own until both end or
  // the pump is destroyed. With `program`, reading also ends when that process exits, once what
  // its output holds by then is read: a helper it started that keeps the output open does not
  // keep the pump reading. The handlers run on that thread, so none of them may destroy the pump
  // (or what owns it): the thread cannot wait for itself. Errors: the system's message.
  static util::Result<std::unique_ptr<LinePump>> start(int out_fd, int err_fd, Handlers handlers,
                                                       pid_t program = -1);

  LinePump(const LinePump&) = delete;
  LinePump& operator=(const LinePump&) = delete;
  // Stops the thread (out_end runs if it has not yet) and waits for it, so no handler runs once
  // the pump is gone. Destroyed by one of its own handlers, it ends the program (std::terminate)
  // rather than leave its thread running on what the handler's owner held.
  ~LinePump();

 private:
  struct Inner;
  explicit LinePump(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
  std::thread thread_;
};

// Writes all of `text` to a pipe, waiting while it is full, until `deadline`. Errors: kTimedOut
// (process.h)
// (part of the text may have gone), or the system's message ("Broken pipe" for a reader that is
// gone; SIGPIPE is ignored in this process once any child has been started).
util::Status write_before(int fd, std::string_view text,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace platform
