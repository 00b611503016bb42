// Watching one folder (not its subfolders) for files that appear or change in it, from a loop that
// waits on the watch's descriptor beside others (platform::wait_for) and then takes its changes.
#pragma once
#include <filesystem>
#include <memory>

#include "util/result.h"

namespace platform {

class DirectoryWatch {
 public:
  // A watcher that watches no folder yet. Error: the system's message.
  static util::Result<std::unique_ptr<DirectoryWatch>> create();
  // create(), then watch(folder).
  static util::Result<std::unique_ptr<DirectoryWatch>> open(const std::filesystem::path& folder);
  virtual ~DirectoryWatch() = default;

  // Starts watching `folder`, which must exist, in place of any folder watched (or waited for)
  // before. Error: the system's message.
  virtual util::Status watch(const std::filesystem::path& folder) = 0;

  // Watches `folder` once it is there, made or moved into place with any folders above it that
  // were missing: until then the watch sleeps on the events of the nearest folder above it that is
  // there, and its descriptor wakes only when an entry of the name it waits for appears there.
  // true: the folder is there and watched now; false: waited for, and take_changes answers true
  // once it is there and watched (files may have been written into it before its watch, so that
  // counts as a change). Error: the system's message, when no folder above can be watched.
  virtual util::Result<bool> watch_once_there(const std::filesystem::path& folder) = 0;

  // The descriptor that becomes readable when changes wait; it never blocks a read.
  virtual int descriptor() const = 0;

  // Takes the changes that wait, without waiting; true when one counts: a file in the folder
  // created, written, closed after writing, moved in or changed in its metadata only (mode,
  // times). Deletions and moves out do not count, nor do the temporary files of
  // util::files::write_atomic, whose final rename is itself reported; any other name counts,
  // names starting with "." included. Error: the watch no longer works ("the watched folder is
  // gone" once it was removed or moved away, which a watch_once_there can follow).
  virtual util::Result<bool> take_changes() = 0;
};

}  // namespace platform
