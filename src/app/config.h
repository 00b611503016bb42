// The application's compiled-in configuration: its identity, its one window and its URL scheme.
#pragma once

#include <string>

#include "platform/shell.h"

namespace app {

using platform::WindowConfig;

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string url_scheme;
  WindowConfig window;
};

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it. A thread
// that cannot be made, or a configuration that cannot be built, stops the program: the message
// goes to standard error and the status is 101.
AppConfig build_config_or_stop();

}  // namespace app
