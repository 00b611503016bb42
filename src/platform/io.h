// Descriptors without a thread per descriptor: one wait for several of them, and reads and writes
// that never block once the wait said the descriptor was ready.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "util/result.h"

namespace platform {

struct Readiness {
  int fd = -1;
  bool want_read = false;
  bool want_write = false;
  // With neither wanted: whether the other end's closing (or an error) is waited for all the
  // same, as readable, so a reader holding its input up still learns that the input ended.
  bool want_hang_up = false;
  // Set by wait_for.
  bool readable = false;  // data, the end of input, or an error waits to be read
  bool writable = false;
};

// Waits until one of the descriptors is ready for what it wants (a hang-up counts), or `timeout`
// passes (none: no limit); answers how many are ready (0 on time-out). An interrupted wait is
// waited again. Error: the system's message.
util::Result<int> wait_for(std::span<Readiness> descriptors,
                           std::optional<std::chrono::milliseconds> timeout);

// Reads what is there, up to `into.size()` bytes; 0 at the end of input. Error: the system's
// message.
util::Result<size_t> read_some(int fd, std::span<char> into);

// Writes at most the pipe's atomic size of `bytes`, which a descriptor ready for writing takes
// without blocking; answers how many were written. Error: the system's message ("Broken pipe"
// once the reader is gone).
util::Result<size_t> write_some(int fd, std::string_view bytes);

// A descriptor that any thread makes readable, to wake a loop that waits on it with wait_for.
class Wakeup {
 public:
  // Error: the system's message.
  static util::Result<Wakeup> create();
  Wakeup(Wakeup&& other) noexcept;
  Wakeup& operator=(Wakeup&&) = delete;
  ~Wakeup();

  int descriptor() const { return fd_; }
  // From any thread: the descriptor is readable until the next take.
  void wake();
  // Takes the wakes so far, without waiting.
  void take();

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
