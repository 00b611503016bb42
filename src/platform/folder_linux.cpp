#include "util/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

namespace util::folder {

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
// Temporary names tried for one write; a name is taken only when an earlier process of the same
// id left its temporary file behind, or something was planted under it.
constexpr int kTemporaryAttempts = 16;
// openat2 answers EAGAIN when a rename elsewhere raced a ".." of a link it followed; it may be
// asked again.
constexpr int kRaceRetries = 8;

// A descriptor this module opened, closed when it goes; or a borrowed one (the Folder's own).
class Descriptor {
 public:
  static Descriptor borrowed(int fd) { return Descriptor(fd, false); }
  static Descriptor owned(int fd) { return Descriptor(fd, true); }
  Descriptor(Descriptor&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  bool is_owned() const { return owned_; }
  // Hands the descriptor over; an owned one is no longer closed here.
  int release() {
    owned_ = false;
    return fd_;
  }

 private:
  Descriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
  void reset() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    owned_ = false;
  }
  int fd_;
  bool owned_;
};

// Set once openat2 turned out to be missing (an old kernel, or a sandbox that refuses it).
std::atomic<bool> openat2_missing{false};

bool is_link_at(int dirfd, const char* name) {
  struct stat info {};
  return ::fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// One component opened beneath `dirfd` without following a link; -errno on failure.
int open_component(int dirfd, const fs::path& name, int flags, mode_t mode) {
  int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd >= 0) return fd;
  const int error = errno;
  // O_NOFOLLOW on a link named as a folder fails with ENOTDIR or ELOOP as the system chooses.
  if (error == ENOTDIR && is_link_at(dirfd, name.c_str())) return -ELOOP;
  return -error;
}

// The component walk: every folder of the way opened from the one before it, none by a link.
int open_walking(int dirfd, const fs::path& relative, int flags, mode_t mode) {
  std::vector<fs::path> components;
  for (const fs::path& component : relative)
    if (!component.empty() && component != ".") components.push_back(component);
  if (components.empty()) return open_component(dirfd, ".", flags, mode);
  Descriptor at = Descriptor::borrowed(dirfd);
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    int next = open_component(at.get(), components[i], O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (next < 0) return next;
    at = Descriptor::owned(next);
  }
  return open_component(at.get(), components.back(), flags, mode);
}

// Whether openat2 is there: asked of the working folder itself, which no seal, permission or
// link can refuse.
bool openat2_answers() {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how));
  if (fd >= 0) ::close(fd);
  return fd >= 0 || (errno != ENOSYS && errno != EPERM);
}

// `relative` opened beneath `dirfd` by the rule for links; the descriptor, or -errno.
int open_beneath(int dirfd, const fs::path& relative, int flags, mode_t mode, Links links) {
  const fs::path& path = relative.empty() ? fs::path(".") : relative;
  if (links == Links::followed) {
    int fd = ::openat(dirfd, path.c_str(), flags, mode);
    return fd >= 0 ? fd : -errno;
  }
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS |
                  (links == Links::refused ? RESOLVE_NO_SYMLINKS : 0);
    for (int attempt = 0;; ++attempt) {
      int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
      if (fd >= 0) return fd;
      const int error = errno;
      if (error == EAGAIN && attempt < kRaceRetries) continue;
      if (error != ENOSYS && (error != EPERM || openat2_answers())) return -error;
      openat2_missing.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return open_walking(dirfd, path, flags, mode);
}

bool leaves(const fs::path& relative) {
  if (relative.is_absolute()) return true;
  for (const fs::path& component : relative)
    if (component == "..") return true;
  return false;
}

Error error_text(int error_number, Links links) {
  if (links != Links::followed) {
    if (error_number == ELOOP) return {kLinkRefused, ErrorCode::link_refused};
    if (error_number == EXDEV) return {kLeavesFolder, ErrorCode::leaves_folder};
  }
  // What opens for no one without blocking: a socket, a FIFO without a reader, a device without
  // its driver.
  if (error_number == ENXIO) return {kNotRegularFile, ErrorCode::not_regular_file};
  return os_error_text(error_number);
}

// The folder of the last name of `relative`, opened by the rule, and that name.
struct Parent {
  Descriptor folder;
  std::string name;
};

Result<Parent> parent_of(int fd, Links links, const fs::path& relative) {
  if (links != Links::followed && leaves(relative))
    return fail(ErrorCode::leaves_folder, kLeavesFolder);
  const fs::path name = relative.filename();
  if (name.empty() || name == "." || name == "..") return fail(os_error_text(EINVAL));
  const fs::path parent = relative.parent_path();
  if (parent.empty()) return Parent{Descriptor::borrowed(fd), name.string()};
  int opened = open_beneath(fd, parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, links);
  if (opened < 0) return fail(error_text(-opened, links));
  return Parent{Descriptor::owned(opened), name.string()};
}

// The faults tests set, looked at only while there is one.
struct Fault {
  std::uint64_t id;
  Operation operation;
  dev_t device;
  ino_t inode;
  std::string name;
  int error_number;
};
std::mutex faults_mutex;
std::vector<Fault> faults;
std::atomic<std::size_t> fault_count{0};

// The error of a fault set for `operation` on the entry `name` of the folder open at `dirfd`, or 0.
int injected(Operation operation, int dirfd, std::string_view name) {
  if (fault_count.load(std::memory_order_acquire) == 0) return 0;
  struct stat folder {};
  if (::fstatat(dirfd, ".", &folder, 0) != 0) return 0;
  std::lock_guard<std::mutex> lock(faults_mutex);
  for (const Fault& fault : faults)
    if (fault.operation == operation && fault.device == folder.st_dev &&
        fault.inode == folder.st_ino && (fault.name.empty() || fault.name == name))
      return fault.error_number;
  return 0;
}

// The same for the entry `relative` beneath `fd`, for the calls that do not open its folder.
int injected_at(Operation operation, int fd, Links links, const fs::path& relative) {
  if (fault_count.load(std::memory_order_acquire) == 0) return 0;
  auto parent = parent_of(fd, links, relative);
  return parent ? injected(operation, parent->folder.get(), parent->name) : 0;
}

Status rename_at(const Parent& from, const Parent& to, bool replace) {
  if (int error = injected(Operation::rename, to.folder.get(), to.name))
    return fail(os_error_text(error));
  if (replace) {
    if (::renameat(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str()) == 0)
      return {};
    return fail(os_error_text(errno));
  }
  if (::renameat2(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(),
                  RENAME_NOREPLACE) == 0)
    return {};
  if (errno == EEXIST) return fail(ErrorCode::name_taken, kNameTaken);
  if (errno != EINVAL) return fail(os_error_text(errno));
  // A file system without the flag: a second link fails when the name is taken, and a link of a
  // link is a link of the link itself.
  if (::linkat(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), 0) != 0)
    return errno == EEXIST ? fail(ErrorCode::name_taken, kNameTaken) : fail(os_error_text(errno));
  (void)::unlinkat(from.folder.get(), from.name.c_str(), 0);
  return {};
}

Status rename_beneath(int fd, Links links, const fs::path& from, const fs::path& to, bool replace) {
  auto source = parent_of(fd, links, from);
  if (!source) return fail(source.error());
  auto target = parent_of(fd, links, to);
  if (!target) return fail(target.error());
  return rename_at(*source, *target, replace);
}

// A new file, made exclusively, under a temporary name beside `target`, holding `contents`, with
// `mode` when one is given.
Result<std::string> write_temporary(const Parent& target, std::string_view contents,
                                    std::optional<fs::perms> mode) {
  if (int error = injected(Operation::write, target.folder.get(), target.name))
    return fail(os_error_text(error));
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string name = "." + target.name + "." + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++) + std::string(kTemporarySuffix);
    int fd = ::openat(target.folder.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(os_error_text(errno));
    Status written = write_all(fd, contents);
    if (written && mode && ::fchmod(fd, static_cast<mode_t>(*mode & fs::perms::mask)) != 0)
      written = fail(os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (!written) {
      (void)::unlinkat(target.folder.get(), name.c_str(), 0);
      return fail(written.error());
    }
    return name;
  }
  // Not kNameTaken: the final name may well be free.
  return fail("every temporary name beside it is taken");
}

// `contents` written under a temporary name beside `relative`, then renamed to it: replacing what
// stands there, or only when nothing does.
Status write_whole(int fd, Links links, const fs::path& relative, std::string_view contents,
                   bool replace, std::optional<fs::perms> mode) {
  auto target = parent_of(fd, links, relative);
  if (!target) return fail(target.error());
  auto temporary = write_temporary(*target, contents, mode);
  if (!temporary) return fail(temporary.error());
  const Parent from{Descriptor::borrowed(target->folder.get()), *temporary};
  Status placed = rename_at(from, *target, replace);
  if (!placed) (void)::unlinkat(target->folder.get(), temporary->c_str(), 0);
  return placed;
}

// Rule 4 and rule 8 for an open file: a regular file, and, below a root whose links are not
// followed, this user's own.
Status regular_and_own(int fd, Links links) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(ErrorCode::not_regular_file, kNotRegularFile);
  if (links != Links::followed && info.st_uid != ::geteuid())
    return fail(ErrorCode::foreign_owner, kForeignOwner);
  return {};
}

EntryKind kind_of(int dirfd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return EntryKind::regular;
    case DT_DIR:
      return EntryKind::folder;
    case DT_LNK:
      return EntryKind::link;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::other;
  }
  // File systems that do not tell the kind in the listing.
  struct stat info {};
  if (::fstatat(dirfd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
  if (S_ISREG(info.st_mode)) return EntryKind::regular;
  if (S_ISDIR(info.st_mode)) return EntryKind::folder;
  if (S_ISLNK(info.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

}  // namespace

Error os_error_text(int error_number) {
  return {std::generic_category().message(error_number),
          error_number == ENOENT ? ErrorCode::no_such_file : ErrorCode::none};
}

bool is_missing(const Error& error) {
  return error.code() == ErrorCode::no_such_file;
}

Status write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool is_temporary_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return false;
  name.remove_suffix(kTemporarySuffix.size());
  // From the end: the counter, "-", the process id, then the "." that ends the final name.
  auto digits = [&name] {
    size_t n = 0;
    while (n < name.size() && name[name.size() - 1 - n] >= '0' && name[name.size() - 1 - n] <= '9')
      ++n;
    name.remove_suffix(n);
    return n > 0;
  };
  if (!digits() || !name.ends_with('-')) return false;
  name.remove_suffix(1);
  return digits() && name.size() >= 3 && name.ends_with('.');
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Folder> Folder::open(const fs::path& root, Links links) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return Folder(fd, links);
}

Folder Folder::anywhere() {
  return Folder(AT_FDCWD, Links::followed);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), links_(other.links_) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    links_ = other.links_;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Folder> Folder::folder(const fs::path& relative) const {
  if (links_ != Links::followed && leaves(relative))
    return fail(ErrorCode::leaves_folder, kLeavesFolder);
  int fd = open_beneath(fd_, relative, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, links_);
  if (fd < 0) return fail(error_text(-fd, links_));
  return Folder(fd, links_);
}

Result<Folder> Folder::make_folders(const fs::path& relative) const {
  if (links_ != Links::followed && leaves(relative))
    return fail(ErrorCode::leaves_folder, kLeavesFolder);
  Descriptor at = Descriptor::borrowed(fd_);
  fs::path rest = relative;
  if (relative.has_root_directory()) {
    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return fail(os_error_text(errno));
    at = Descriptor::owned(root);
    rest = relative.relative_path();
  }
  for (const fs::path& component : rest) {
    if (component.empty() || component == ".") continue;
    if (::mkdirat(at.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(os_error_text(errno));
    int next = open_beneath(at.get(), component, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, links_);
    if (next < 0) return fail(error_text(-next, links_));
    at = Descriptor::owned(next);
  }
  if (!at.is_owned()) return folder({});
  return Folder(at.release(), links_);
}

namespace {

// The regular file at `relative` opened for reading by rules 1 to 4 and 8.
Result<Descriptor> open_to_read(int dirfd, Links links, const fs::path& relative) {
  if (links != Links::followed && leaves(relative))
    return fail(ErrorCode::leaves_folder, kLeavesFolder);
  if (int error = injected_at(Operation::read, dirfd, links, relative))
    return fail(os_error_text(error));
  int fd = open_beneath(dirfd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, links);
  if (fd < 0) return fail(error_text(-fd, links));
  Descriptor file = Descriptor::owned(fd);
  if (auto usable = regular_and_own(fd, links); !usable) return fail(usable.error());
  return file;
}

// Up to `count` bytes of `fd` from `offset` on, fewer where the file ends first.
Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t count) {
  std::string contents;
  char buffer[65536];
  while (contents.size() < count) {
    const size_t want =
        static_cast<size_t>(std::min<std::uint64_t>(sizeof buffer, count - contents.size()));
    ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset + contents.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  return contents;
}

// How deep remove_all and close_to_others go into folders; every level holds a descriptor.
constexpr int kMaxTreeDepth = 64;

// Removes the entry `name` of the folder open at `dirfd`, a folder with everything in it.
Status remove_tree_at(int dirfd, const char* name, int depth) {
  struct stat info {};
  if (::fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Status{} : fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
  }
  if (depth >= kMaxTreeDepth) return fail("folders nested too deep to remove");
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(error_text(errno, Links::refused));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  Status removed;
  for (const std::string& entry_name : names)
    if (removed) removed = remove_tree_at(::dirfd(dir), entry_name.c_str(), depth + 1);
  ::closedir(dir);
  if (!removed) return removed;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(os_error_text(errno));
  return {};
}

// The mode an entry of this user's is narrowed to: its owner's bits alone.
bool narrow(int fd, const struct stat& info, std::uint64_t& narrowed) {
  if ((info.st_mode & 077) == 0) return true;
  if (::fchmod(fd, info.st_mode & 0700) != 0) return false;
  ++narrowed;
  return true;
}

// close_to_others for the entries of the folder open at `dirfd`, and below them.
void narrow_entries(int dirfd, int depth, std::uint64_t& narrowed) {
  if (depth >= kMaxTreeDepth) return;
  int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dirfd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (info.st_uid != ::geteuid() || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) continue;
    const int flags =
        S_ISDIR(info.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int fd = ::openat(dirfd, entry->d_name, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // What stands under the name now, which may have changed since the look above.
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) {
      if (S_ISREG(info.st_mode)) (void)narrow(fd, info, narrowed);
      if (S_ISDIR(info.st_mode) && narrow(fd, info, narrowed))
        narrow_entries(fd, depth + 1, narrowed);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

Result<std::string> Folder::read(const fs::path& relative, std::uint64_t max_bytes) const {
  auto file = open_to_read(fd_, links_, relative);
  if (!file) return fail(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return fail(os_error_text(errno));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
    return fail(ErrorCode::past_bound, kTooLarge);
  // One byte past the bound tells a file that grew meanwhile.
  auto contents = read_at(file->get(), 0, max_bytes + 1);
  if (contents && contents->size() > max_bytes) return fail(ErrorCode::past_bound, kTooLarge);
  return contents;
}

Result<std::string> Folder::read_end(const fs::path& relative, std::uint64_t max_bytes) const {
  auto file = open_to_read(fd_, links_, relative);
  if (!file) return fail(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return fail(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size <= max_bytes) return read_at(file->get(), 0, max_bytes);
  // With the byte before the part, which tells whether the part starts a line.
  auto contents = read_at(file->get(), size - max_bytes - 1, max_bytes + 1);
  if (!contents) return contents;
  const size_t feed = contents->find('\n');
  contents->erase(0, feed == std::string::npos ? contents->size() : feed + 1);
  return contents;
}

Result<std::uint64_t> Folder::size(const fs::path& relative) const {
  auto target = parent_of(fd_, links_, relative);
  if (!target) return fail(target.error());
  struct stat info {};
  const int flags = links_ == Links::followed ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(target->folder.get(), target->name.c_str(), &info, flags) != 0)
    return fail(os_error_text(errno));
  if (S_ISLNK(info.st_mode)) return fail(ErrorCode::link_refused, kLinkRefused);
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(ErrorCode::not_regular_file, kNotRegularFile);
  if (links_ != Links::followed && info.st_uid != ::geteuid())
    return fail(ErrorCode::foreign_owner, kForeignOwner);
  return static_cast<std::uint64_t>(info.st_size);
}

Status Folder::write_atomic(const fs::path& relative, std::string_view contents,
                            std::optional<fs::perms> mode) const {
  return write_whole(fd_, links_, relative, contents, true, mode);
}

Status Folder::create_exclusive(const fs::path& relative, std::string_view contents) const {
  return write_whole(fd_, links_, relative, contents, false, std::nullopt);
}

Result<std::uint64_t> Folder::append_line(const fs::path& relative, std::string_view line) const {
  if (links_ != Links::followed && leaves(relative))
    return fail(ErrorCode::leaves_folder, kLeavesFolder);
  if (int error = injected_at(Operation::write, fd_, links_, relative))
    return fail(os_error_text(error));
  int fd = open_beneath(
      fd_, relative, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600, links_);
  if (fd < 0) return fail(error_text(-fd, links_));
  Descriptor file = Descriptor::owned(fd);
  if (auto usable = regular_and_own(fd, links_); !usable) return fail(usable.error());
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
  char last = '\n';
  if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1)
    return fail(os_error_text(errno));
  std::string text;
  text.reserve(line.size() + 2);
  if (last != '\n') text += '\n';
  text.append(line);
  text += '\n';
  if (auto written = write_all(fd, text); !written) return fail(written.error());
  if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Status Folder::rename(const fs::path& from, const fs::path& to) const {
  return rename_beneath(fd_, links_, from, to, true);
}

Status Folder::rename_unless_taken(const fs::path& from, const fs::path& to) const {
  return rename_beneath(fd_, links_, from, to, false);
}

Status Folder::remove(const fs::path& relative) const {
  auto target = parent_of(fd_, links_, relative);
  if (!target) return fail(target.error());
  if (::unlinkat(target->folder.get(), target->name.c_str(), 0) != 0)
    return fail(os_error_text(errno));
  return {};
}

Status Folder::remove_all(const fs::path& relative) const {
  auto target = parent_of(fd_, links_, relative);
  if (!target) return is_missing(target.error()) ? Status{} : fail(target.error());
  return remove_tree_at(target->folder.get(), target->name.c_str(), 0);
}

Result<std::uint64_t> Folder::close_to_others() const {
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  Descriptor root = Descriptor::owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
  if (info.st_uid != ::geteuid()) return fail(ErrorCode::foreign_owner, kForeignOwner);
  std::uint64_t narrowed = 0;
  if (!narrow(fd, info, narrowed)) return fail(os_error_text(errno));
  narrow_entries(fd, 0, narrowed);
  return narrowed;
}

Result<std::vector<Entry>> Folder::entries(const fs::path& relative) const {
  if (links_ != Links::followed && leaves(relative))
    return fail(ErrorCode::leaves_folder, kLeavesFolder);
  int fd = open_beneath(fd_, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, links_);
  if (fd < 0) return fail(error_text(-fd, links_));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  std::vector<Entry> found;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") found.push_back({std::string(name), kind_of(fd, *entry)});
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return fail(os_error_text(error));
  return found;
}

Result<FileLock> Folder::lock(const fs::path& relative, LockMode mode, LockWait wait,
                              IfMissing if_missing) const {
  if (links_ != Links::followed && leaves(relative))
    return fail(ErrorCode::leaves_folder, kLeavesFolder);
  if (int error = injected_at(Operation::lock, fd_, links_, relative))
    return fail(os_error_text(error));
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (if_missing == IfMissing::create ? O_CREAT : 0);
  int fd = open_beneath(fd_, relative, flags, 0600, links_);
  if (fd < 0) return fail(error_text(-fd, links_));
  FileLock held(fd);
  if (auto usable = regular_and_own(fd, links_); !usable) return fail(usable.error());
  const int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) |
                        (wait == LockWait::try_once ? LOCK_NB : 0);
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(ErrorCode::lock_held, kLockHeld);
    return fail(os_error_text(errno));
  }
  return held;
}

Result<InjectedFault> InjectedFault::on(Operation operation, const fs::path& folder,
                                        std::errc error, std::string name) {
  static std::atomic<std::uint64_t> next_id{1};
  struct stat identity {};
  if (::stat(folder.c_str(), &identity) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(identity.st_mode)) return fail(os_error_text(ENOTDIR));
  const std::uint64_t id = next_id++;
  std::lock_guard<std::mutex> lock(faults_mutex);
  faults.push_back(
      {id, operation, identity.st_dev, identity.st_ino, std::move(name), static_cast<int>(error)});
  fault_count.store(faults.size(), std::memory_order_release);
  return InjectedFault(id);
}

InjectedFault::InjectedFault(InjectedFault&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

InjectedFault::~InjectedFault() {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> lock(faults_mutex);
  std::erase_if(faults, [this](const Fault& fault) { return fault.id == id_; });
  fault_count.store(faults.size(), std::memory_order_release);
}

}  // namespace util::folder
