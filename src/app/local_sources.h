// The Messages source as the file watcher and the periodic synchronisation see it: whether it is
// enabled, and the refresh that imports its history into the store.
#pragma once

namespace app {

// True only when a fresh store connection opens and its setting "imessage_enabled" is exactly
// "true"; any failure gives false. The connection is closed before it returns.
bool imessage_enabled();

// Imports the recent Messages history into the store. This build has no Messages reader yet, so
// the refresh logs that and imports nothing.
void refresh_imessage_to_db();

}  // namespace app
