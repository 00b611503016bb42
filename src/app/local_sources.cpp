#include "app/local_sources.h"

#include "store/open.h"
#include "store/settings.h"
#include "util/log.h"

namespace app {

namespace {
constexpr const char* kLog = "imessage";
}

bool imessage_enabled() {
  auto db = local_state::init();
  if (!db) return false;
  auto value = local_state::get_setting(*db, "imessage_enabled");
  return value && *value && **value == "true";
}

void refresh_imessage_to_db() {
  util::log::warn(kLog, "iMessage refresh skipped: {}", "this build has no Messages reader");
}

}  // namespace app
