// Whether a file another program keeps (a system database, say) can be read, found out without
// reading it whole and without waiting on whatever stands under its name.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

struct ReadCheck {
  // missing: nothing can be found under the name (or its folder cannot be searched);
  // not_regular: a FIFO, a socket or a device stands there; failed: it cannot be opened or read.
  enum class Outcome { readable, missing, not_regular, failed };
  Outcome outcome;
  // The system's error, for failed ("Is a directory" for a folder).
  std::error_code error;
};

// Whether the regular file at `path` (links followed) can be read: it is opened without blocking
// and its first byte read, an empty file counting as read. Anything but a regular file is
// refused by its kind before it is opened for reading, so a FIFO never holds the caller up.
ReadCheck check_readable(const std::filesystem::path& path);

}  // namespace platform
