// Files: whole-file reads and writes, folder creation, and the rule for ids used in file names.
// Error texts are the system's own message for the failing call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util::files {

namespace fs = std::filesystem;

// The system's message for an errno value ("No such file or directory").
std::string os_error_text(int error_number);

// Writes all of `contents` to the descriptor, retrying short and interrupted writes.
// Error: the system's message (a closed pipe is "Broken pipe" once SIGPIPE is ignored).
Status write_all(int fd, std::string_view contents);

// Creates the folder and every missing folder above it; an existing folder is success.
Status create_dirs(const fs::path& folder);

// The error of a read that found something other than a regular file (a FIFO, a device, a
// folder) under the name.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// The whole file as text; content that is not valid UTF-8 is an error. The file is opened without
// blocking and anything but a regular file is refused with kNotRegularFile, so a FIFO left under
// a name that a reader takes never holds the reader up.
Result<std::string> read_text(const fs::path& path);

// The error of a read whose path leads out of the folder it is read in.
inline constexpr std::string_view kLeavesFolder = "leads out of the folder";

// read_text of `relative` inside `folder`, resolved without ever leaving the folder: a ".." above
// it, an absolute link or a link that points out of it fails with kLeavesFolder.
Result<std::string> read_text_beneath(const fs::path& folder, const fs::path& relative);

// Replaces the file whole for another process to read: the content goes to a temporary name in
// the same folder (see is_temporary_name; no reader's pattern matches it) and is renamed into
// place, so a reader sees the old file or the new one, never a part.
Status write_atomic(const fs::path& path, std::string_view contents);

// Whether a file name is one of write_atomic's temporary names: ".", the final name, ".", the
// writing process's id, "-", a counter and ".tmp" (".data-changed.4242-7.tmp").
bool is_temporary_name(std::string_view name);

// Renames `from` to `to` unless `to` exists, which it never replaces. Error: the system's
// message ("File exists" when `to` is taken).
Status rename_unless_taken(const fs::path& from, const fs::path& to);

// Keeps letters and digits of any script, "-" and "_"; an empty result becomes "default".
std::string safe_file_id(std::string_view id);

// Whether a file name is `prefix`, anything (also nothing), then `suffix`: the pattern
// "prefix*suffix" matched on the name alone, so no character of the folder's path takes part.
bool name_matches(std::string_view name, std::string_view prefix, std::string_view suffix);

// The entries of `folder`, in the order the folder gives them. A missing or unreadable folder
// gives none; an entry that cannot be read ends the listing there.
std::vector<fs::path> folder_entries(const fs::path& folder);

// Removes the files of `folder` whose names match "prefix*suffix"; answers how many were removed.
// A missing or unreadable folder removes nothing.
int remove_matching(const fs::path& folder, std::string_view prefix, std::string_view suffix);

// Path as UTF-8 text, with invalid sequences replaced by U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace util::files
