#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

namespace platform {

util::Status end_on_termination_signals(std::function<void()> last_step) {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGTERM);
  sigaddset(&requests, SIGINT);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &requests, &before);
  try {
    std::thread([requests, last_step = std::move(last_step)] {
      int signal_number = 0;
      while (::sigwait(&requests, &signal_number) != 0) {
      }
      try {
        last_step();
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
  return {};
}

}  // namespace platform
