// Writing a zip archive from contents held in memory, so that no file is opened by name after the
// caller chose what to pack.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace util::zip_archive {

struct Member {
  std::string name;  // stored as given, without folders
  std::string content;
};

// Writes `members` into the archive at `path`, in order: a new archive, or an existing one updated
// (a member of the same name replaced). The archive is written beside under another name and
// renamed into place, so a failure leaves what stood at `path` as it was.
// Error: the library's text of the cause.
Status write(const std::filesystem::path& path, const std::vector<Member>& members);

}  // namespace util::zip_archive
