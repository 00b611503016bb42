// Files: whole-file reads and writes, folder creation, and the rule for ids used in file names.
// A path inside the Zomet folder (paths::zomet_home, compared as an absolute path with "." and
// ".." taken away) is handled beneath that folder by the rules of util/folder.h: no link below it
// is followed, nothing but a regular file is read, temporary files are made exclusively. Any
// other path (the browsers' folders, the system databases) is taken as it is, links followed.
// Error texts are the system's own message for the failing call, or those of util/folder.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_bounds.h"
#include "util/folder.h"
#include "util/result.h"

namespace util::files {

namespace fs = std::filesystem;

using folder::is_temporary_name;
using folder::kLeavesFolder;
using folder::kLinkRefused;
using folder::kNameTaken;
using folder::kNotRegularFile;
using folder::os_error_text;
using folder::write_all;

// The Zomet folder, whose calls refuse links below it. Error: the system's message (the folder
// is missing, say).
Result<folder::Folder> zomet_folder();

// Makes the Zomet folder when it is missing and closes it to other users (Folder::close_to_others),
// logging once how many entries were narrowed. Error, for the process to stop with: "The Zomet
// folder {path} belongs to another user; Zomet does not use it. ..." or "... is open to other
// users and cannot be closed to them: {cause}; ...".
Status make_zomet_folder_private();

// Creates the folder and every missing folder above it; an existing folder is success.
Status create_dirs(const fs::path& folder);

// The whole file as text; content that is not valid UTF-8 is an error. Anything but a regular
// file is refused with kNotRegularFile (without waiting on a FIFO), a folder with "Is a
// directory". A file larger than the bound of its `kind` (util/file_bounds.h) is not read: it is
// set aside (set_aside) and the error is "{path} is {n} bytes, more than a {kind} may be ({max})".
Result<std::string> read_text(const fs::path& path, FileKind kind);

// The size of the regular file at `path`, by the rules of a read: a link, a FIFO, or a file of
// another user inside the Zomet folder is refused, with the errors of read_text.
Result<std::uint64_t> file_size(const fs::path& path);

// Whether the entry at `path` inside the Zomet folder belongs to another user: such a file is
// neither read nor run (a program in "bin", say). Outside the Zomet folder, false.
bool belongs_to_another_user(const fs::path& path);

// The newest part of the log at `path`, at most the bound of a log, from the start of a line on.
Result<std::string> read_log_end(const fs::path& path);

// The command "read_file": the whole file at `path` as UTF-8 text, or "Failed to read {path}:
// {cause}". Only files inside the Zomet folder are read (a relative path is taken from the
// working folder): a path outside it, or one that leads out of it by "..", or through a link,
// fails with the cause "outside the Zomet folder".
Result<std::string> read_file(const std::string& path);

// Replaces the file whole for another process to read: the content goes to a temporary name in
// the same folder (see is_temporary_name; no reader's pattern matches it) and is renamed into
// place, so a reader sees the old file or the new one, never a part. With `mode` the file has that
// mode from the moment it stands under its name (util/folder.h, Folder::write_atomic).
Status write_atomic(const fs::path& path, std::string_view contents,
                    std::optional<fs::perms> mode = std::nullopt);

// Puts a new file with `contents` at `path` unless something (a file, a link, a folder) stands
// under that name: then the error is kNameTaken and what stands there is left as it was. A
// reader never sees the file in part.
Status create_exclusive(const fs::path& path, std::string_view contents);

// Appends `line` as a line of its own to the file at `path` (util/folder.h, Folder::append_line);
// answers the file's size afterwards.
Result<std::uint64_t> append_line(const fs::path& path, std::string_view line);

// Locks the lock file at `path`, made when missing unless `if_missing` says otherwise; the lock
// is held while the answer lives (util/folder.h, Folder::lock). A lock held elsewhere fails with
// kLockHeld under LockWait::try_once.
using folder::kLockHeld;
using folder::LockMode;
using folder::LockWait;
Result<folder::FileLock> lock(const fs::path& path, LockMode mode, LockWait wait,
                              folder::IfMissing if_missing = folder::IfMissing::create);

// Renames `from` to `to` unless `to` exists, which it never replaces. Error: kNameTaken when `to`
// is taken, else the system's message.
Status rename_unless_taken(const fs::path& from, const fs::path& to);

// Removes the file (a link itself, not what it names); a folder is not removed.
Status remove_file(const fs::path& path);

// Removes what stands at `path`, a folder with everything in it (Folder::remove_all): a link is
// removed itself, and nothing it names is entered. Nothing there is success.
Status remove_all(const fs::path& path);

// Renames `from` to `to`, replacing what stands at `to` (a folder is not replaced).
Status rename(const fs::path& from, const fs::path& to);

// Moves a file that cannot be read or parsed out of its reader's way, to its name with
// ".unreadable" added (".1.unreadable", ".2.unreadable", … while a name is taken, up to 100), which
// readers matching names that end in ".json" skip; it is kept for a person to look at, never
// deleted. Logs `why` with the new name, or why the file stays where it is.
void set_aside(const fs::path& file, std::string_view why);

// Keeps letters and digits of any script, "-" and "_"; an empty result becomes "default".
std::string safe_file_id(std::string_view id);

// Whether a file name's extension is exactly "json" ("a.json"; not "a.JSON", "a.json.bak" or
// the hidden name ".json").
bool has_json_extension(std::string_view name);

// Whether a file name is `prefix`, anything (also nothing), then `suffix`: the pattern
// "prefix*suffix" matched on the name alone, so no character of the folder's path takes part.
bool name_matches(std::string_view name, std::string_view prefix, std::string_view suffix);

// The entries of `folder`, in the order the folder gives them. A missing or unreadable folder
// gives none.
std::vector<fs::path> folder_entries(const fs::path& folder);

// The entries of `folder`, in the order the folder gives them, each with its kind (a link is a
// link, whatever it names). Error: the system's message.
Result<std::vector<folder::Entry>> entries(const fs::path& folder);

// The regular files of `folder` whose names `wanted` takes, in the order the folder gives them;
// an entry of another kind under such a name (a link, a FIFO, a folder) is left out with the log
// line "{path} is not a regular file; it is left alone". A missing or unreadable folder gives none.
std::vector<fs::path> regular_files(const fs::path& folder,
                                    const std::function<bool(std::string_view name)>& wanted);

// Removes the files of `folder` whose names match "prefix*suffix"; answers how many were removed.
// A missing or unreadable folder removes nothing.
int remove_matching(const fs::path& folder, std::string_view prefix, std::string_view suffix);

// Path as UTF-8 text, with invalid sequences replaced by U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace util::files
