// The Messages source as the file watcher and the periodic synchronisation see it: whether it is
// enabled. Its refresh is imessage::refresh_imessage_to_db.
#pragma once

#include "store/open.h"

namespace app {

// True only when a fresh store connection opens and its setting "imessage_enabled" is exactly
// "true"; any failure gives false. The connection is closed before it returns.
bool imessage_enabled(local_state::Openings& openings);

}  // namespace app
