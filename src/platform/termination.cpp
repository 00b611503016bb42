/*
 * Runs a replaceable last step on a detached thread when SIGTERM or SIGINT arrives, then ends the
 * process by that same signal. start blocks both signals before it creates the thread, so that
 * thread and later ones inherit the block and sigwait can take them.
 */
#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

struct TerminationRequests::State {
  std::mutex mutex;
  std::function<void()> last_step;
};

util::Result<TerminationRequests> TerminationRequests::start() {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGTERM);
  sigaddset(&requests, SIGINT);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &requests, &before);
  // Shared ownership, because the detached thread can outlive the returned object.
  auto state = std::make_shared<State>();
  try {
    std::thread([requests, state] {
      int signal_number = 0;
      while (::sigwait(&requests, &signal_number) != 0) {
      }
      // Held until the process ends: a step being replaced waits for this one instead.
      state->mutex.lock();
      try {
        if (state->last_step) state->last_step();
      } catch (const std::exception&) {
        // The process ends by the signal whatever the step did.
      }
      ::signal(signal_number, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, signal_number);
      ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
      ::raise(signal_number);
      ::_exit(128 + signal_number);
    }).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return util::fail("failed to spawn thread");
  }
  return TerminationRequests(std::move(state));
}

// Once a signal has been taken this blocks until the process ends, so the step itself must not
// call it.
void TerminationRequests::set_last_step(std::function<void()> step) {
  std::lock_guard lock(state_->mutex);
  state_->last_step = std::move(step);
}

}  // namespace platform
