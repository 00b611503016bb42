// The window toolkit lives in a module of its own ("zomet-window.so"), loaded only when the
// desktop application starts, so the native messaging host never maps the toolkit's libraries.
// The page (its assets and their decoder) lives there too: the window is what serves it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform {

// What the module exports under the C name "zomet_make_window_shell".
using MakeWindowShell = util::Result<std::unique_ptr<Shell>> (*)(std::vector<std::string> args);

// Loads the window module (beside the running executable, else in the library folder of the
// install the executable belongs to, found from the executable's own folder) and makes the
// desktop shell through it. The error names what could not be loaded.
util::Result<std::unique_ptr<Shell>> load_window_shell(std::vector<std::string> args);

}  // namespace platform
