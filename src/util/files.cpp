#include "util/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/text.h"

namespace util::files {

namespace {
constexpr const char* kTemporarySuffix = ".tmp";
}  // namespace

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

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

Status create_dirs(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  if (!fs::is_directory(folder, ec)) return fail(os_error_text(ENOTDIR));
  return {};
}

namespace {

// The whole regular file behind `fd` as UTF-8 text; the descriptor is closed.
Result<std::string> read_opened_text(int fd) {
  struct stat info {};
  int refused = 0;
  if (::fstat(fd, &info) != 0)
    refused = errno;
  else if (S_ISDIR(info.st_mode))
    refused = EISDIR;
  if (refused != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(refused != 0 ? os_error_text(refused) : std::string(kNotRegularFile));
  }
  std::string contents;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(os_error_text(error));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text::first_invalid_utf8(contents)) return fail("stream did not contain valid UTF-8");
  return contents;
}

}  // namespace

Result<std::string> read_text(const fs::path& path) {
  // Opening a FIFO for reading waits for a writer unless it is opened without blocking.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  return read_opened_text(fd);
}

Result<std::string> read_text_beneath(const fs::path& folder, const fs::path& relative) {
  int base = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return fail(os_error_text(errno));
  // The kernel resolves the whole path against the folder and refuses any step out of it, by
  // ".." or by a link, at the moment of the opening: nothing can be swapped in between a check
  // and the read.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how));
  const int error = errno;
  ::close(base);
  if (fd < 0) return fail(error == EXDEV ? std::string(kLeavesFolder) : os_error_text(error));
  return read_opened_text(fd);
}

Status write_atomic(const fs::path& path, std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." +
                                             std::to_string(::getpid()) + "-" +
                                             std::to_string(counter++) + kTemporarySuffix);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  Status written = write_all(fd, contents);
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) ::unlink(temporary.c_str());
  return written;
}

bool is_temporary_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return false;
  name.remove_suffix(std::string_view(kTemporarySuffix).size());
  // From the end: the counter, "-", the process id, then the "." that ends the final name.
  auto digits = [&name] {
    size_t n = 0;
    while (n < name.size() && name[name.size() - 1 - n] >= '0' && name[name.size() - 1 - n] <= '9') ++n;
    name.remove_suffix(n);
    return n > 0;
  };
  if (!digits() || !name.ends_with('-')) return false;
  name.remove_suffix(1);
  return digits() && name.size() >= 3 && name.ends_with('.');
}

Status rename_unless_taken(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return fail(os_error_text(errno));
  // A file system without the flag: a second link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  ::unlink(from.c_str());
  return {};
}

std::string safe_file_id(std::string_view id) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(id.data());
  int32_t length = static_cast<int32_t>(id.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    if (c == '-' || c == '_' || text::is_alphanumeric(static_cast<char32_t>(c)))
      out.append(id.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out.empty() ? "default" : out;
}

bool name_matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return found;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(ec)) {
    if (ec) break;
    found.push_back(it->path());
  }
  return found;
}

int remove_matching(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!name_matches(entry.path().filename().string(), prefix, suffix)) continue;
    std::error_code removal;
    if (fs::remove(entry.path(), removal)) ++removed;
  }
  return removed;
}

std::string path_text(const fs::path& path) { return text::replace_invalid_utf8(path.native()); }

}  // namespace util::files
