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
  // A watcher that watches no folder yet. Error: the system's message.
  static util::Result<std::unique_ptr<DirectoryWatch>> create();
  // create(), then watch(folder).
  static util::Result<std::unique_ptr<DirectoryWatch>> open(const std::filesystem::path& folder);
  virtual ~DirectoryWatch() = default;

  // Starts watching `folder`, which must exist, in place of any folder watched before. Error: the
  // system's message.
  virtual util::Status watch(const std::filesystem::path& folder) = 0;

  // Blocks until a file in the folder is created, written, closed after writing, moved in or
  // changed in its metadata only (mode, times), or until `timeout` passes (none: no limit).
  // Deletions and moves out do not count, nor do the temporary files of
  // util::files::write_atomic, whose final rename is itself reported; any other name counts,
  // names starting with "." included.
  // true: a change was seen; false: the time passed; an error: the watch no longer works
  // ("the watched folder is gone" once it was removed or moved away).
  virtual util::Result<bool> wait_for_change(std::optional<std::chrono::milliseconds> timeout) = 0;

  // Blocks until `folder` is there, made or moved into place with any folders above it that were
  // missing. It sleeps on the events of the nearest folder above it that is there, and wakes only
  // when an entry of the name it waits for appears there. Error: the system's message, when that
  // folder cannot be watched; "stopped".
  virtual util::Status wait_for_folder(const std::filesystem::path& folder) = 0;

  // From any thread: a wait under way and every later one answer the error "stopped" at once.
  virtual void stop() = 0;

  // For a loop that waits on several descriptors: the one that becomes readable when changes
  // wait, and the changes taken without waiting (whether one counts, as wait_for_change would
  // report it). Error: the watch no longer works.
  virtual int descriptor() const = 0;
  virtual util::Result<bool> take_changes() = 0;
};

}  // namespace platform
