/*
 * Reads one stored setting over a short-lived store connection of its own, without touching the
 * shared AppState connection.
 */
#include "app/local_sources.h"

#include "store/open.h"
#include "store/settings.h"

namespace app {

bool imessage_enabled(local_state::Openings& openings) {
  auto db = local_state::init(openings);
  if (!db) return false;
  auto value = local_state::get_setting(*db, "imessage_enabled");
  return value && *value && **value == "true";
}

}  // namespace app
