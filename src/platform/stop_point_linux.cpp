/*
 * Compares each step with one wanted name, read from the environment on the first call only, and
 * kills the process on a match.
 */
#include "platform/stop_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

void stop_point(std::string_view step) {
  static const std::string wanted = [] {
    const char* value = std::getenv(kStopAtVariable);
    return std::string(value ? value : "");
  }();
  if (!wanted.empty() && wanted == step) ::kill(::getpid(), SIGKILL);
}

}  // namespace platform
