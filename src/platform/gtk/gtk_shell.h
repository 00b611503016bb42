// The desktop shell on GTK 3 and WebKitGTK: the window "main" with a web view that shows the
// embedded interface from the application's own scheme, the page's bridge to the commands,
// events to the page, the menu-bar icon, and the main loop.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/asset_table.h"
#include "platform/shell.h"

namespace platform {

// Initialises GTK (the display must be reachable) and makes the shell. `args` is the process's
// argument list, used again by restart().
util::Result<std::unique_ptr<Shell>> make_gtk_shell(std::vector<std::string> args,
                                                    std::span<const Asset> assets);

}  // namespace platform
