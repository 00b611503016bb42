/*
 * Supplies the macOS answers: the command that opens the Full Disk Access pane, and message texts
 * that mostly name the Mac instead of the path they are given.
 */
#include "platform/system_access.h"

#include "platform/system_folders.h"

namespace platform {

namespace {
// The Full Disk Access pane of System Settings.
constexpr const char* kFullDiskAccessPane =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
}  // namespace

util::Result<std::vector<std::string>> full_disk_access_settings() {
  // Only builds the command; nothing is opened until a caller runs it, and this branch never
  // returns the error.
  return open_with_default_app(kFullDiskAccessPane);
}

std::optional<std::string> without_full_disk_access() {
  return std::nullopt;
}

std::string no_notification_database(const std::filesystem::path&) {
  return "no notification DB on this Mac";
}

std::string notification_database_not_found(const std::filesystem::path&) {
  return "Notification Center DB not found on this Mac.";
}

std::string messages_database_not_found(const std::filesystem::path&) {
  return "chat.db not found. Is this a Mac with Messages?";
}

// SQLite's cause stays in the text, and the question after it points the user to the missing
// grant.
std::string messages_database_not_opened(const std::string& cause) {
  return "Failed to open chat.db: " + cause + ". Is Full Disk Access granted?";
}

std::string messages_watch_unavailable(const std::filesystem::path&, const std::string& cause) {
  return "messages watch unavailable (Full Disk Access?): " + cause;
}

std::string machine_name() {
  return "Mac";
}

}  // namespace platform
