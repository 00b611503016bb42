/*
 * Builds the logger behind write() in a static initialiser, which C++ runs once even when threads
 * race to it.
 */
#include "util/log.h"

#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>

namespace util::log {

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    auto made = std::make_shared<spdlog::logger>("zomet");
    made->set_level(spdlog::level::off);
    if (const char* level = std::getenv("SPDLOG_LEVEL"); level && *level) {
      made->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
      // A name spdlog does not know gives off, so a misspelt level stays silent.
      made->set_level(spdlog::level::from_str(level));
    }
    return made;
  }();
  return *instance;
}

}  // namespace util::log
