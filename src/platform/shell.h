// What the application needs of the desktop shell around it: the window "main", events to the
// page, the handlers the shell calls, exit and restart. A GTK shell shows a real window; the
// headless shell records what is asked of it, for tests and the HTTP test shell.
//
// Every method may be called from any thread; a shell moves window work to its main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace platform {

// A command call from the page, and the one answer it takes: the value's JSON text on success,
// the error as a JSON string on failure.
struct CommandCall {
  std::string name;
  util::Json args;
};
struct CommandAnswer {
  bool ok;
  std::string json;
};
using CommandHandler = std::function<void(CommandCall, std::function<void(CommandAnswer)> answer)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // The handlers, installed while the application is built and before the shell runs.
  // A close request of the window: answer false to refuse it.
  virtual void on_close_requested(std::function<bool()> handler) = 0;
  // URLs of the application's scheme opened through the system.
  virtual void on_open_url(std::function<void(const std::string& url)> handler) = 0;
  virtual void on_command(CommandHandler handler) = 0;
  // The final exit event, before the process ends.
  virtual void on_exit(std::function<void()> handler) = 0;

  // Requests on the window "main".
  virtual util::Status show_window() = 0;
  virtual util::Status hide_window() = 0;
  virtual util::Status unminimize_window() = 0;
  virtual util::Status focus_window() = 0;
  virtual util::Result<bool> is_window_visible() = 0;

  // A named event to the page, with its JSON payload.
  virtual util::Status emit(std::string_view event, const util::Json& payload) = 0;

  // Runs the main loop until exit() (called by the shell itself for its own quit items too).
  virtual int run() = 0;
  // Ends the main loop through the exit handler.
  virtual void exit() = 0;
  // Starts the executable anew and ends this process without the exit handler.
  virtual void restart() = 0;

  // The folder of the application's own resources (icons).
  virtual std::filesystem::path resource_dir() = 0;
};

}  // namespace platform
