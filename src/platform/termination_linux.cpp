/*
 * Delivers SIGTERM and SIGINT through a signalfd that a loop can poll. open blocks the signals so
 * that they stay pending for the descriptor, take reads one, and end_by finishes the process once
 * the loop has done its last work.
 */
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/termination.h"
#include "util/files.h"

namespace platform {

namespace {
sigset_t requests() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

util::Result<TerminationSignals> TerminationSignals::open() {
  const sigset_t set = requests();
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &set, &before) != 0)
    return util::fail(util::files::os_error_text(errno));
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    // Kept before the mask is restored, since later calls may change errno.
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return util::fail(util::files::os_error_text(error));
  }
  return TerminationSignals(fd);
}

// The moved-from object holds -1, so only one destructor closes the descriptor.
TerminationSignals::TerminationSignals(TerminationSignals&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

TerminationSignals::~TerminationSignals() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor is non-blocking, so with no signal pending this returns nothing at once.
std::optional<int> TerminationSignals::take() {
  signalfd_siginfo info{};
  while (true) {
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// If raise returns, the exit status still tells the signal: 128 + 15 = 143 for SIGTERM.
void TerminationSignals::end_by(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

}  // namespace platform
