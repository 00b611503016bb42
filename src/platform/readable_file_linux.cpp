#include "platform/readable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace platform {

namespace {

ReadCheck failed(int error_number) {
  return {ReadCheck::Outcome::failed, std::error_code(error_number, std::generic_category())};
}

// The outcome for what a look at the entry's kind found, when that settles it.
std::optional<ReadCheck> by_kind(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);
  if (!S_ISREG(info.st_mode)) return ReadCheck{ReadCheck::Outcome::not_regular, {}};
  return std::nullopt;
}

}  // namespace

ReadCheck check_readable(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {ReadCheck::Outcome::missing, {}};
  if (auto settled = by_kind(info)) return *settled;
  // Without blocking, and looked at once more once open: the name may have been swapped for a
  // FIFO since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENXIO ? ReadCheck{ReadCheck::Outcome::not_regular, {}} : failed(errno);
  std::optional<ReadCheck> answer;
  if (::fstat(fd, &info) != 0)
    answer = failed(errno);
  else
    answer = by_kind(info);
  if (!answer) {
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    answer = n < 0 ? failed(errno) : ReadCheck{ReadCheck::Outcome::readable, {}};
  }
  ::close(fd);
  return *answer;
}

}  // namespace platform
