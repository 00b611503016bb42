#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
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
// What a folder above a missing one is watched for: an entry that appears, or its own end.
constexpr uint32_t kArrivalEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

// Reads every event queued on the non-blocking `fd` and hands each to `take`. Error: the
// system's message.
template <class Take>
util::Status read_events(int fd, Take&& take) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return util::fail(os_error_text(errno));
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      take(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// The folder waited for, the folder above it that is watched for its arrival, and the name of the
// next folder down towards it.
struct Awaiting {
  fs::path folder;
  int wd = -1;
  fs::path name;
};

class InotifyWatch final : public DirectoryWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  util::Status watch(const fs::path& folder) override {
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(),
                                       kChangeEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return util::fail(os_error_text(errno));
    // What was watched before stops reporting; what it still had queued is left out.
    if (wd_ >= 0 && wd_ != wd) (void)::inotify_rm_watch(fd_.get(), wd_);
    if (awaiting_ && awaiting_->wd >= 0 && awaiting_->wd != wd)
      (void)::inotify_rm_watch(fd_.get(), awaiting_->wd);
    awaiting_.reset();
    wd_ = wd;
    return {};
  }

  util::Result<bool> watch_once_there(const fs::path& wanted) override {
    std::error_code error;
    fs::path folder = fs::absolute(wanted, error);
    if (error) return util::fail(error.message());
    if (wd_ >= 0) (void)::inotify_rm_watch(fd_.get(), wd_);
    wd_ = -1;
    if (!awaiting_) awaiting_.emplace();
    awaiting_->folder = std::move(folder);
    return look_for_folder();
  }

  int descriptor() const override { return fd_.get(); }

  util::Result<bool> take_changes() override {
    bool change = false;
    bool gone = false;
    bool look_again = false;
    auto read = read_events(fd_.get(), [&](const inotify_event& event) {
      if (awaiting_) {
        if (event.mask & IN_Q_OVERFLOW) look_again = true;
        if (event.wd != awaiting_->wd) return;
        if (event.mask & kGoneEvents) look_again = true;
        if (event.len > 0 && awaiting_->name == event.name) look_again = true;
        return;
      }
      if (event.mask & IN_Q_OVERFLOW) change = true;
      if (event.wd != wd_) return;
      if (event.mask & kGoneEvents) gone = true;
      bool temporary = event.len > 0 && util::files::is_temporary_name(event.name);
      if ((event.mask & kChangeEvents) && !temporary) change = true;
    });
    if (!read) return util::fail(read.error());
    if (look_again) return look_for_folder();
    if (gone) {
      wd_ = -1;
      return util::fail("the watched folder is gone");
    }
    return change;
  }

 private:
  // Watches the folder waited for when it is there (true), else the nearest folder above it that
  // is there (false).
  util::Result<bool> look_for_folder() {
    std::error_code error;
    while (true) {
      const fs::path folder = awaiting_->folder;
      if (fs::is_directory(folder, error)) {
        auto watching = watch(folder);
        if (watching) return true;
        if (!fs::is_directory(folder, error)) continue;  // removed again at once
        return util::fail(watching.error());
      }
      fs::path above = folder.parent_path();
      fs::path name = folder.filename();
      while (!fs::is_directory(above, error) && above != above.parent_path()) {
        name = above.filename();
        above = above.parent_path();
      }
      const int wd = ::inotify_add_watch(fd_.get(), above.c_str(), kArrivalEvents);
      if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;  // gone again: look anew
        return util::fail(os_error_text(errno));
      }
      if (awaiting_->wd >= 0 && awaiting_->wd != wd)
        (void)::inotify_rm_watch(fd_.get(), awaiting_->wd);
      awaiting_->wd = wd;
      awaiting_->name = name;
      // Made before the watch was there: nothing would report it.
      if (fs::is_directory(above / name, error)) continue;
      return false;
    }
  }

  Descriptor fd_;
  int wd_ = -1;
  std::optional<Awaiting> awaiting_;
};

}  // namespace

util::Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::create() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return util::fail(os_error_text(errno));
  return std::unique_ptr<DirectoryWatch>(new InotifyWatch(fd));
}

util::Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::open(const fs::path& folder) {
  auto watch = create();
  if (!watch) return watch;
  if (auto watching = (*watch)->watch(folder); !watching) return util::fail(watching.error());
  return watch;
}

}  // namespace platform
