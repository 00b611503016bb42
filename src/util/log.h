// Leveled log records with the module as target. No sink is installed by default, so records go
// nowhere; SPDLOG_LEVEL (for example "debug") sends them to standard error for a person debugging.
#pragma once

#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace util::log {

// The one logger; set up on first use from SPDLOG_LEVEL.
spdlog::logger& logger();

template <class... Args>
void write(spdlog::level::level_enum level, std::string_view target,
           fmt::format_string<Args...> format, Args&&... args) {
  auto& l = logger();
  if (l.should_log(level))
    l.log(level, "[{}] {}", target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(spdlog::level::err, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(spdlog::level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(spdlog::level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(spdlog::level::debug, target, format, std::forward<Args>(args)...);
}

}  // namespace util::log
