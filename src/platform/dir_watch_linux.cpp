#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/dir_watch.h"
#include "util/files.h"

namespace platform {
namespace {

using util::files::os_error_text;

// A change of mode or times alone (chmod, utime) arrives as IN_ATTRIB and counts as a write.
constexpr uint32_t kChangeEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;

class InotifyWatch final : public DirectoryWatch {
 public:
  InotifyWatch(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~InotifyWatch() override {
    ::close(fd_);
    ::close(stop_fd_);
  }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  util::Status watch(const std::filesystem::path& folder) override {
    if (::inotify_add_watch(fd_, folder.c_str(),
                            kChangeEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
      return util::fail(os_error_text(errno));
    return {};
  }

  util::Result<bool> wait_for_change(std::optional<std::chrono::milliseconds> timeout) override {
    auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                            : std::chrono::steady_clock::time_point::max();
    while (true) {
      int wait_ms = -1;
      if (timeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      }
      pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int ready = ::poll(entries, 2, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return util::fail(os_error_text(errno));
      }
      if (entries[1].revents) return util::fail("stopped");
      if (ready == 0) return false;
      auto seen = drain();
      if (!seen) return seen;
      if (*seen) return true;
    }
  }

  int descriptor() const override { return fd_; }
  util::Result<bool> take_changes() override { return drain(); }

  void stop() override {
    // The count stays above zero (nothing reads it), so every later wait sees it too.
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }

 private:
  // Reads every queued event; true when one of them is a change worth reporting.
  util::Result<bool> drain() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return false;
      return util::fail(os_error_text(errno));
    }
    bool change = false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
        return util::fail("the watched folder is gone");
      bool temporary = event->len > 0 && util::files::is_temporary_name(event->name);
      if ((event->mask & kChangeEvents) && !temporary) change = true;
      if (event->mask & IN_Q_OVERFLOW) change = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return change;
  }

  int fd_;
  int stop_fd_;
};

}  // namespace

util::Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::create() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return util::fail(os_error_text(errno));
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    const int error = errno;
    ::close(fd);
    return util::fail(os_error_text(error));
  }
  return std::unique_ptr<DirectoryWatch>(new InotifyWatch(fd, stop_fd));
}

util::Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::open(
    const std::filesystem::path& folder) {
  auto watch = create();
  if (!watch) return watch;
  if (auto watching = (*watch)->watch(folder); !watching) return util::fail(watching.error());
  return watch;
}

}  // namespace platform
