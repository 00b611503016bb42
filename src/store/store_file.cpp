#include "store/store_file.h"

#include <sys/stat.h>

#include "util/paths.h"

namespace local_state {

std::filesystem::path store_path() { return paths::zomet_home() / "data" / "zomet.db"; }

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace local_state
