#include "platform/system_access.h"

#include "util/files.h"

namespace platform {

// Nothing guards the databases here beyond the files' own permissions: they are read from a
// Mac's paths under the home folder, where the user copies them.

util::Result<std::vector<std::string>> full_disk_access_settings() {
  return util::fail("There is no Full Disk Access to grant on Linux");
}

std::optional<std::string> without_full_disk_access() {
  return "Linux has no Full Disk Access to grant. Zomet reads a Mac's Messages, Contacts and "
         "notification databases copied to the same places under your home folder:";
}

std::string no_notification_database(const std::filesystem::path& path) {
  return "no notification database at " + util::files::path_text(path);
}

std::string notification_database_not_found(const std::filesystem::path& path) {
  return "Notification Center DB not found at " + util::files::path_text(path) + ".";
}

std::string messages_database_not_found(const std::filesystem::path& path) {
  return "chat.db not found at " + util::files::path_text(path);
}

std::string messages_database_not_opened(const std::string& cause) {
  return "Failed to open chat.db: " + cause;
}

std::string messages_watch_unavailable(const std::filesystem::path& folder,
                                       const std::string& cause) {
  return "messages watch unavailable for " + util::files::path_text(folder) + ": " + cause;
}

std::string machine_name() {
  return "computer";
}

}  // namespace platform
