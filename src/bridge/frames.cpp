#include "bridge/frames.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "util/log.h"

namespace native_messaging {
namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `size` bytes; false on end of input, an error or the deadline.
bool read_exact(int fd, char* out, size_t size, std::optional<Clock::time_point> deadline) {
  while (size > 0) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int make_wake_fd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

void tell(const FrameWriter::Written& written, bool whole) {
  if (!written) return;
  try {
    written(whole);
  } catch (const std::exception& e) {
    util::log::error("native_messaging", "after a frame: {}", e.what());
  }
}

}  // namespace

std::string encode_frame(const util::Json& value) {
  std::string body = util::dump_compact(value);
  auto length = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += body;
  return frame;
}

FrameWriter::FrameWriter(int fd) : fd_(fd), wake_fd_(make_wake_fd()) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    ::close(wake_fd_);
    throw;
  }
}

FrameWriter::~FrameWriter() {
  stop(std::chrono::milliseconds(0));
  ::close(wake_fd_);
}

void FrameWriter::send(const util::Json& value, Written written) {
  Frame frame{encode_frame(value), std::move(written)};
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(frame));
      queued_.notify_one();
      return;
    }
  }
  tell(frame.written, false);
}

void FrameWriter::stop(std::chrono::milliseconds bound) {
  std::lock_guard once(stop_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      give_up_at_ = Clock::now() + bound;
    }
  }
  queued_.notify_all();
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void FrameWriter::run() {
  while (true) {
    Frame frame;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() || (give_up_at_ && Clock::now() >= *give_up_at_)) break;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool whole = !broken_ && write_whole(frame.bytes);
    if (!whole) broken_ = true;
    tell(frame.written, whole);
  }
  std::deque<Frame> unsent;
  {
    std::lock_guard lock(mutex_);
    unsent.swap(queue_);
  }
  for (const Frame& frame : unsent) tell(frame.written, false);
}

// Writes in pieces no larger than the pipe's atomic size, each once the output can take it, so
// the thread never sits in a write it cannot leave when the writer stops.
bool FrameWriter::write_whole(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    int wait_ms = -1;
    {
      std::lock_guard lock(mutex_);
      if (give_up_at_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*give_up_at_ - Clock::now());
        if (left.count() <= 0) return false;
        wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
      }
    }
    pollfd entries[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(entries, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (entries[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      continue;  // the writer is stopping: look at its bound again
    }
    if (entries[0].revents == 0) continue;
    ssize_t n = ::write(fd_, bytes.data() + at, std::min<size_t>(bytes.size() - at, PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

SharedOutput make_shared_output(int fd) { return std::make_shared<FrameWriter>(fd); }

std::optional<std::string> read_frame(int fd, std::optional<std::chrono::milliseconds> timeout,
                                      uint32_t max_length) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  unsigned char header[4];
  if (!read_exact(fd, reinterpret_cast<char*>(header), 4, deadline)) return std::nullopt;
  uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                    static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
  if (length == 0 || length > max_length) return std::nullopt;
  std::string body(length, '\0');
  if (!read_exact(fd, body.data(), length, deadline)) return std::nullopt;
  return body;
}

}  // namespace native_messaging
