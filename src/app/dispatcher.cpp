/*
 * Keeps the command handlers by name and runs the one asked for, turning what it throws into an
 * error answer, so no exception reaches the caller.
 */
#include "app/dispatcher.h"

#include <exception>

#include "util/log.h"

namespace app {

Dispatcher::Dispatcher(std::vector<Command> table) {
  // emplace keeps the first entry of a name, so a later row with the same name has no effect.
  for (Command& row : table) commands_.emplace(std::move(row.name), std::move(row.handler));
}

std::optional<CommandAnswer> Dispatcher::dispatch(Application& application, const std::string& name,
                                                  const util::Json& args) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  try {
    return it->second(application, args);
  } catch (const std::exception& e) {
    util::log::error("dispatcher", "command {} failed: {}", name, e.what());
    return error_answer(std::string("Command ") + name + " failed: " + e.what());
  } catch (...) {
    return error_answer("Command " + name + " failed");
  }
}

std::string Dispatcher::unknown_command(const std::string& name) {
  return "Unknown command: " + name;
}

}  // namespace app
