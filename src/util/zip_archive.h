// Zip archives built in memory from contents held in memory, so that no file is opened by name
// after the caller chose what to pack, and the caller decides where the bytes go.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"
#include "util/time.h"

namespace util::zip_archive {

struct Member {
  std::string name;  // stored as given (UTF-8), without folders
  std::string content;
};

// The bytes of a new zip archive holding `members` in order, each compressed with deflate and
// dated `dated` (archives keep a wall-clock time, the local one by custom). Error: the zip
// library's code ("zip error -104").
Result<std::string> encode(const std::vector<Member>& members, const time::CivilTime& dated);

}  // namespace util::zip_archive
