// Files of a folder reached through a descriptor of the folder, so that what a name means is
// settled by the kernel at the moment of each call and nothing put in place between a look and
// an opening can send it elsewhere. Every file Zomet keeps in the Zomet folder is read and
// written through a Folder opened on it (util/files.h does so for every path inside that folder).
//
// The rules, for every call of a Folder:
//  1. The root is opened as its path gives it: links in that path are followed. Every other
//     name is resolved beneath the root's descriptor: by openat2 with RESOLVE_BENEATH, or, where
//     the kernel lacks that call, by opening one component after the other from the root.
//  2. A relative path that is absolute or holds ".." is refused with kLeavesFolder before
//     anything is opened, whichever way it would resolve.
//  3. Links: under Links::refused (the default) no component below the root may be a symbolic
//     link, the last one included; it is refused with kLinkRefused. Under Links::kept_inside a
//     link is followed while it stays beneath the root, and one that leads out of it is refused
//     with kLeavesFolder; where openat2 is missing every link is refused instead. Links::followed
//     is a plain path anywhere (for files outside the Zomet folder, such as the browsers'
//     configuration): links and ".." followed, absolute paths taken as they are.
//  4. Files are opened without blocking (O_NONBLOCK), then must be regular files: a FIFO, a
//     socket or a device is refused with kNotRegularFile, a folder with "Is a directory", so
//     nothing planted under a name can hold a reader or a writer up.
//  5. A file is written whole under a temporary name made exclusively (O_CREAT | O_EXCL |
//     O_NOFOLLOW, see is_temporary_name) and renamed into place, so a reader sees the old file or
//     the new one, and no name planted in advance is ever written through.
//  6. Renames, removals, folder creation and listings act on the last name relative to the
//     descriptor of its folder, itself opened by rule 1: a rename or removal of a link acts on
//     the link, never on what it names.
//  7. Lock files are opened (or created) by rules 1 to 4 and locked with flock: the lock is held
//     by a FileLock value and let go when it is destroyed, or when the process ends.
//  8. Private: folders are made 0700 and files 0600, whatever the umask. Below a root whose links
//     are not followed, a file that belongs to another user is neither read, appended to nor
//     locked (kForeignOwner): whoever else could put it there could also have written it.
// Errors are the system's message for the failing call ("No such file or directory"), or one of
// the texts below.
//
// Tests make a read, a write, a rename or a lock fail on purpose with an InjectedFault (at the end
// of this header) rather than with permissions, capabilities or planted files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.h"

namespace util::folder {

namespace fs = std::filesystem;

// The system's message for an errno value ("No such file or directory"); ENOENT has the code
// ErrorCode::no_such_file.
Error os_error_text(int error_number);

// Writes all of `contents` to the descriptor, retrying short and interrupted writes.
// Error: the system's message (a closed pipe is "Broken pipe" once SIGPIPE is ignored).
Status write_all(int fd, std::string_view contents);

// Whether an error of this module says that nothing exists under the name. It reads the error's
// code, which a text copied out of the error no longer has, so a text is refused.
bool is_missing(const Error& error);
bool is_missing(std::string_view text) = delete;

inline constexpr std::string_view kNotRegularFile = "Not a regular file";
inline constexpr std::string_view kLeavesFolder = "leads out of the folder";
inline constexpr std::string_view kLinkRefused = "symbolic link, not followed";
// A lock asked for with LockWait::try_once that another open file holds.
inline constexpr std::string_view kLockHeld = "locked by another process";
// A name that create_exclusive or rename_unless_taken found taken (the system's own message).
inline constexpr std::string_view kNameTaken = "File exists";
inline constexpr std::string_view kForeignOwner = "belongs to another user";
// A file larger than the bound its reader gave.
inline constexpr std::string_view kTooLarge = "larger than its bound";

enum class Links { refused, kept_inside, followed };

enum class EntryKind { regular, folder, link, other };

struct Entry {
  std::string name;
  EntryKind kind;
};

enum class LockMode { exclusive, shared };
enum class LockWait { wait, try_once };
// Whether a lock file that does not exist is made.
enum class IfMissing { create, fail };

// A held flock on an open lock file; moving hands the lock on, destruction lets it go.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend class Folder;
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Whether a file name is one of the temporary names of rule 5: ".", the final name, ".", the
// writing process's id, "-", a counter and ".tmp" (".data-changed.4242-7.tmp").
bool is_temporary_name(std::string_view name);

class Folder {
 public:
  // The folder at `root` (rule 1), whose calls follow `links`.
  static Result<Folder> open(const fs::path& root, Links links = Links::refused);
  // Paths taken as they are, relative ones from the working folder (Links::followed).
  static Folder anywhere();

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder at `relative`, with the same rule for links.
  Result<Folder> folder(const fs::path& relative) const;
  // Makes the folders of `relative` that are missing, one after the other (rules 1 to 3 for each),
  // and answers the last one. Something other than a folder under one of the names fails.
  Result<Folder> make_folders(const fs::path& relative) const;

  // The whole content of the regular file at `relative` (rule 4), as bytes. A file of more than
  // `max_bytes` fails with kTooLarge, and no byte of it is read.
  Result<std::string> read(const fs::path& relative, std::uint64_t max_bytes) const;
  // The last `max_bytes` of the regular file at `relative` (all of it when it is no larger), as
  // bytes; a first line cut by the bound is left out, so the answer starts at a line's start.
  Result<std::string> read_end(const fs::path& relative, std::uint64_t max_bytes) const;
  // The size of the regular file at `relative`, by rules 1 to 4 and 8, looked at without opening
  // it: closing a file lets go of every lock this process holds on it, SQLite's among them.
  Result<std::uint64_t> size(const fs::path& relative) const;
  // Replaces the file at `relative` whole with `contents` (rule 5), mode 0600;
  // with `mode` the temporary file is given that mode (the umask takes nothing from it) before it
  // is renamed into place, so the file never stands under its name with another mode.
  Status write_atomic(const fs::path& relative, std::string_view contents,
                      std::optional<fs::perms> mode = std::nullopt) const;
  // Puts a new file with `contents` at `relative` unless something stands under that name, which
  // fails with kNameTaken and is left as it was. Readers never see the file in part.
  Status create_exclusive(const fs::path& relative, std::string_view contents) const;

  // Appends `line` and a line feed to the file at `relative` (rules 1 to 4; made when missing),
  // after a line feed of its own when the file does not end with one, so that the line stands on
  // a line of its own. Answers the file's size afterwards.
  Result<std::uint64_t> append_line(const fs::path& relative, std::string_view line) const;

  // Renames `from` to `to`, replacing what stands at `to` (a folder is not replaced).
  Status rename(const fs::path& from, const fs::path& to) const;
  // Renames `from` to `to` unless something stands at `to` (kNameTaken).
  Status rename_unless_taken(const fs::path& from, const fs::path& to) const;
  // Removes the entry at `relative` (a link itself, never what it names); not a folder.
  Status remove(const fs::path& relative) const;
  // Removes the entry at `relative` and, when it is a folder, everything in it first: a link is
  // removed itself, and nothing it names is entered. Nothing under the name is success.
  Status remove_all(const fs::path& relative) const;

  // Rule 8 for what already stands: this folder and every folder below it narrowed to 0700 and
  // every regular file to 0600 where they are this user's own and wider; links are not followed,
  // and what belongs to another user is left as it is (its reads refuse it). Answers how many
  // entries were narrowed. Each file is opened to be narrowed, which lets go of the locks this
  // process holds on it: call it before anything here is opened. Error: this folder belongs to
  // another user (kForeignOwner), or it is open to others and cannot be narrowed (the system's
  // message).
  Result<std::uint64_t> close_to_others() const;

  // The entries of the folder at `relative` ("" for this one), in the order the listing gives
  // them, "." and ".." left out, each with its kind (a link is a link, whatever it names).
  Result<std::vector<Entry>> entries(const fs::path& relative = {}) const;

  // Locks the lock file at `relative` (rule 7). With LockWait::try_once a lock held elsewhere
  // fails with kLockHeld at once; with LockWait::wait the call waits for it.
  Result<FileLock> lock(const fs::path& relative, LockMode mode, LockWait wait,
                        IfMissing if_missing = IfMissing::create) const;

 private:
  Folder(int fd, Links links) : fd_(fd), links_(links) {}
  int fd_;
  Links links_;
};

// The calls an InjectedFault makes fail: read is Folder::read; write is the making of the file of
// write_atomic, create_exclusive and append_line; rename is Folder::rename, rename_unless_taken
// and the last step of write_atomic and create_exclusive, whose temporary file is then removed;
// lock is Folder::lock.
enum class Operation { read, write, rename, lock };

// A fault for tests, in the manner of a fault-injecting file system: while it lives, every call of
// its operation on an entry of its folder (the folder that holds the call's last name; a rename's
// target) fails with its error before that call changes anything, in every Folder and on every
// thread of the process. Calls of other operations, and on other entries, go on as usual.
class InjectedFault {
 public:
  // The fault for entries of the folder at `folder` (known by its identity, so every path to it
  // counts) named `name`, or every entry of it when `name` is empty. The failing calls answer the
  // system's message for `error` ("Permission denied" for std::errc::permission_denied).
  // Error: the folder cannot be opened.
  static Result<InjectedFault> on(Operation operation, const fs::path& folder, std::errc error,
                                  std::string name = {});
  InjectedFault(InjectedFault&& other) noexcept;
  InjectedFault& operator=(InjectedFault&&) = delete;
  InjectedFault(const InjectedFault&) = delete;
  InjectedFault& operator=(const InjectedFault&) = delete;
  ~InjectedFault();

 private:
  explicit InjectedFault(std::uint64_t id) : id_(id) {}
  std::uint64_t id_;  // 0 once moved from
};

}  // namespace util::folder
