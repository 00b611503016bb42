// The store's file: where it is, and which file stands there now. A store deleted and made again
// under the same path is another file, whose commits a connection to the old one never sees and
// to which its writes never reach.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace local_state {

// "data/zomet.db" in the Zomet folder.
std::filesystem::path store_path();

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, or nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace local_state
