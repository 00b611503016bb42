#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/dir_watch.h"
#include "util/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using util::files::os_error_text;

// A change of mode or times alone (chmod, utime) arrives as IN_ATTRIB and counts as a write.
constexpr uint32_t kChangeEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;
// The watched folder itself went away.
constexpr uint32_t kGoneEvents = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

// Owns a descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the events queued on `fd` and hands each to `take`. Error: the system's message.
template <class Take>
util::Status read_events(int fd, Take&& take) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return {};
    return util::fail(os_error_text(errno));
  }
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    take(*event);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  return {};
}

class InotifyWatch final : public DirectoryWatch {
 public:
  InotifyWatch(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  util::Status watch(const fs::path& folder) override {
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(),
                                       kChangeEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return util::fail(os_error_text(errno));
    // The folder watched before stops reporting; what it still had queued is left unread.
    if (wd_ >= 0 && wd_ != wd) (void)::inotify_rm_watch(fd_.get(), wd_);
    wd_ = wd;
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
      auto ready = wait_readable(fd_.get(), wait_ms);
      if (!ready) return util::fail(ready.error());
      if (!*ready) return false;
      auto seen = drain();
      if (!seen) return seen;
      if (*seen) return true;
    }
  }

  int descriptor() const override { return fd_.get(); }
  util::Result<bool> take_changes() override { return drain(); }

  util::Status wait_for_folder(const fs::path& wanted) override {
    std::error_code error;
    const fs::path folder = fs::absolute(wanted, error);
    if (error) return util::fail(error.message());
    while (true) {
      if (fs::is_directory(folder, error)) return {};
      // The nearest folder above that is there, and the name of the next one down towards
      // `folder`.
      fs::path above = folder.parent_path();
      fs::path name = folder.filename();
      while (!fs::is_directory(above, error) && above != above.parent_path()) {
        name = above.filename();
        above = above.parent_path();
      }
      const Descriptor fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
      if (fd.get() < 0) return util::fail(os_error_text(errno));
      if (::inotify_add_watch(
              fd.get(), above.c_str(),
              IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;  // gone again: look anew
        return util::fail(os_error_text(errno));
      }
      // Made before the watch was there: nothing would report it.
      if (fs::is_directory(above / name, error)) continue;
      bool look_again = false;
      while (!look_again) {
        auto ready = wait_readable(fd.get(), -1);
        if (!ready) return util::fail(ready.error());
        auto read = read_events(fd.get(), [&](const inotify_event& event) {
          if (event.mask & (kGoneEvents | IN_Q_OVERFLOW)) look_again = true;
          if (event.len > 0 && name == event.name) look_again = true;
        });
        if (!read) return read;
      }
    }
  }

  void stop() override {
    // The count stays above zero (nothing reads it), so every later wait sees it too.
    const uint64_t one = 1;
    (void)!::write(stop_fd_.get(), &one, sizeof one);
  }

 private:
  // Whether `fd` became readable within `wait_ms` (-1: no limit). Error: "stopped", or the
  // system's message.
  util::Result<bool> wait_readable(int fd, int wait_ms) {
    while (true) {
      pollfd entries[2] = {{fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      int ready = ::poll(entries, 2, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return util::fail(os_error_text(errno));
      }
      if (entries[1].revents) return util::fail("stopped");
      return ready > 0;
    }
  }

  // Reads every queued event; true when one of them is a change worth reporting. Events of a
  // folder watched before are left out.
  util::Result<bool> drain() {
    bool change = false;
    bool gone = false;
    auto read = read_events(fd_.get(), [&](const inotify_event& event) {
      if (event.mask & IN_Q_OVERFLOW) change = true;
      if (event.wd != wd_) return;
      if (event.mask & kGoneEvents) gone = true;
      bool temporary = event.len > 0 && util::files::is_temporary_name(event.name);
      if ((event.mask & kChangeEvents) && !temporary) change = true;
    });
    if (!read) return util::fail(read.error());
    if (gone) {
      wd_ = -1;
      return util::fail("the watched folder is gone");
    }
    return change;
  }

  Descriptor fd_;
  Descriptor stop_fd_;
  int wd_ = -1;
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

util::Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::open(const fs::path& folder) {
  auto watch = create();
  if (!watch) return watch;
  if (auto watching = (*watch)->watch(folder); !watching) return util::fail(watching.error());
  return watch;
}

}  // namespace platform
