// The one table of commands the interface can call.
#pragma once

#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"

namespace app {

std::vector<Command> command_table();

}  // namespace app
