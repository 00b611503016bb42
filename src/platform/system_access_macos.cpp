#include "platform/system_access.h"

#include "platform/system_folders.h"

namespace platform {

namespace {
// The Full Disk Access pane of System Settings.
constexpr const char* kFullDiskAccessPane =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
}  // namespace

util::Result<std::vector<std::string>> full_disk_access_settings() {
  return open_with_default_app(kFullDiskAccessPane);
}

std::optional<std::string> without_full_disk_access() { return std::nullopt; }

std::string no_notification_database(const std::filesystem::path&) {
  return "no notification DB on this Mac";
}

}  // namespace platform
