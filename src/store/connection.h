// The store's connection: what every unit of the store that reads or writes takes.
#pragma once

#include "util/sqlite.h"

namespace local_state {

using Connection = util::sqlite::Database;

}  // namespace local_state
