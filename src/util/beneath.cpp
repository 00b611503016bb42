/*
 * Walks from a root folder down a relative path, one openat per component, then lists the folder
 * reached or reads regular files in it. Symbolic links are refused in the components and in the
 * file's name. A Folder owns one descriptor, and later calls work from it rather than from a path,
 * so renaming the folder does not redirect them.
 */
#include "util/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/files.h"

namespace util::beneath {

namespace {
namespace fs = std::filesystem;

// Only ENOENT sets the flag, with no text, so a caller can tell an entry that is absent from one
// that is refused.
Refusal refusal_of(int error_number) {
  if (error_number == ENOENT) return {true, {}};
  if (error_number == ELOOP) return {false, "symbolic link, not followed"};
  return {false, "cannot be read: " + files::os_error_text(error_number)};
}
}  // namespace

Read<Folder> Folder::open(const fs::path& root, const fs::path& relative) {
  // Opened without O_NOFOLLOW: the root itself may be a link, unlike the components under it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(refusal_of(errno));
  // Owning the descriptor from here on lets every early return below close it.
  Folder folder(fd);
  for (const fs::path& component : relative) {
    // A trailing slash yields an empty component: "a/./b/" opens a, then b.
    if (component.empty() || component == ".") continue;
    if (component == "..")
      return tl::unexpected(Refusal{false, "cannot be read: leaves the folder"});
    // O_NOFOLLOW covers only the last component of a path, which is why each is opened separately.
    int next =
        ::openat(folder.fd_, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error_number = errno;
      // A link named as a folder is refused as ELOOP or ENOTDIR, as the system chooses; tell which.
      struct stat info {};
      if (error_number == ENOTDIR &&
          ::fstatat(folder.fd_, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        return tl::unexpected(refusal_of(ELOOP));
      return tl::unexpected(refusal_of(error_number));
    }
    // The move assignment closes the parent's descriptor and takes over the child's.
    folder = Folder(next);
  }
  return folder;
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The -1 left behind keeps the other object's destructor from closing the descriptor a second
    // time.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::string>> Folder::names() const {
  // The listing reads through a descriptor of its own, so this one keeps its place.
  int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fail(files::os_error_text(errno));
  // On success the stream owns the descriptor and closedir closes it; only a failure leaves that
  // to this function.
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    const int error_number = errno;
    ::close(listing);
    return fail(files::os_error_text(error_number));
  }
  std::vector<std::string> names;
  // readdir answers null both at the end and on an error, so errno is cleared before each call to
  // tell them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error_number = errno;
  ::closedir(dir);
  if (error_number != 0) return fail(files::os_error_text(error_number));
  return names;
}

Read<std::string> Folder::read(const std::string& name) const {
  // Without blocking, so that a pipe put in place is refused by its kind instead of waited on.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error_number = errno;
    // An entry that opens for no one (a socket, say) is named by its kind.
    struct stat info {};
    if (error_number != ENOENT && error_number != ELOOP &&
        ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
      return tl::unexpected(Refusal{false, "not a regular file"});
    return tl::unexpected(refusal_of(error_number));
  }
  struct stat info {};
  // Checks the opened descriptor, not the name, so the file examined is the one read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return tl::unexpected(Refusal{false, "not a regular file"});
  }
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error_number = errno;
      ::close(fd);
      return tl::unexpected(refusal_of(error_number));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace util::beneath
