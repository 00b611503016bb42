// Watching one folder (not its subfolders) for files that appear or change in it.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "util/result.h"

namespace platform {

class DirectoryWatch {
 public:
  // Starts watching `folder`, which must exist. Error: the system's message.
  static util::Result<std::unique_ptr<DirectoryWatch>> open(const std::filesystem::path& folder);
  virtual ~DirectoryWatch() = default;

  // Blocks until a file in the folder is created, written, closed after writing or moved in,
  // or until `timeout` passes (none: no limit). Deletions and moves out do not count, nor do
  // names starting with "." (temporary names whose final rename is itself reported).
  // true: a change was seen; false: the time passed; an error: the watch no longer works.
  virtual util::Result<bool> wait_for_change(std::optional<std::chrono::milliseconds> timeout) = 0;
};

}  // namespace platform
