#include "app/messages_fingerprint.h"

#include <system_error>

namespace app {

namespace {
namespace fs = std::filesystem;

std::optional<FileFingerprint> file_fingerprint(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  const fs::file_time_type modified = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return FileFingerprint{size, modified};
}
}  // namespace

DatabaseFingerprint database_fingerprint(const fs::path& database) {
  fs::path log = database;
  log += "-wal";
  std::optional<FileFingerprint> log_fingerprint = file_fingerprint(log);
  if (log_fingerprint && log_fingerprint->size == 0) log_fingerprint.reset();
  return {file_fingerprint(database), log_fingerprint};
}

}  // namespace app
