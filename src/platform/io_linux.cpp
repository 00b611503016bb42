/*
 * Builds the waiting and the byte transfers on poll, read and write, repeating a call that a
 * signal interrupted. A loop waits with wait_for, then moves one piece per ready descriptor; a
 * Wakeup's eventfd can sit in the same wait, so another thread can end it.
 */
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "util/files.h"

namespace platform {

using util::files::os_error_text;

util::Result<int> wait_for(std::span<Readiness> descriptors,
                           std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> entries;
  entries.reserve(descriptors.size());
  for (const Readiness& d : descriptors) {
    short events = 0;
    if (d.want_read) events |= POLLIN;
    if (d.want_write) events |= POLLOUT;
    // A descriptor wanted for nothing is left out of the wait (poll ignores negative ones); one
    // whose hang-up is wanted waits with no events, which poll reports a hang-up or error for.
    entries.push_back({events || d.want_hang_up ? d.fd : -1, events, 0});
  }
  // Fixed once, so interrupted waits share one limit and do not each start the timeout again.
  const auto deadline =
      timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  while (true) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of ending early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      // A deadline already past gives 0, a plain check; a negative number would make poll wait
      // without limit.
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    int ready = ::poll(entries.data(), entries.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return util::fail(os_error_text(errno));
    for (size_t i = 0; i < entries.size(); ++i) {
      const short got = entries[i].revents;
      // An error sets both flags, so whichever call the owner makes next reports it.
      descriptors[i].readable = got & (POLLIN | POLLHUP | POLLERR);
      descriptors[i].writable = got & (POLLOUT | POLLERR);
    }
    return ready;
  }
}

util::Result<size_t> read_some(int fd, std::span<char> into) {
  while (true) {
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return util::fail(os_error_text(errno));
  }
}

util::Result<size_t> write_some(int fd, std::string_view bytes) {
  while (true) {
    // PIPE_BUF is 4096 on Linux, so 10000 bytes take at least three calls, and the caller must go
    // on from the count returned.
    ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    if (n >= 0) return static_cast<size_t>(n);
    // No room after all counts as nothing written, and the caller waits again.
    if (errno == EAGAIN) return size_t{0};
    if (errno != EINTR) return util::fail(os_error_text(errno));
  }
}

util::Result<Wakeup> Wakeup::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return util::fail(os_error_text(errno));
  return Wakeup(fd);
}

// The source is left with -1, so only the new owner closes the descriptor.
Wakeup::Wakeup(Wakeup&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::wake() {
  // The count only grows until taken; it cannot reach the limit that would block a write.
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

// One read returns the whole count and resets it: three wakes need one take. With none pending,
// the non-blocking read fails at once.
void Wakeup::take() {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

}  // namespace platform
