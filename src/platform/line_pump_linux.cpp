#include "platform/line_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "util/files.h"
#include "util/log.h"

namespace platform {
namespace {

using util::files::os_error_text;
constexpr const char* kLog = "process";
constexpr size_t kChunk = 8192;
// Error output without line feeds is handed over in pieces of this size, so it cannot grow
// without bound.
constexpr size_t kMaxErrorLine = 65536;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One stream's descriptor and the part of a line read so far.
struct Stream {
  int fd = -1;
  std::string pending;
};

}  // namespace

struct LinePump::Inner {
  Handlers handlers;
  Stream out;
  Stream err;
  int wake = -1;
  bool out_ended = false;

  ~Inner() {
    close_fd(out.fd);
    close_fd(err.fd);
    close_fd(wake);
  }

  void end_out() {
    close_fd(out.fd);
    out.pending.clear();
    if (out_ended) return;
    out_ended = true;
    if (handlers.out_end) handlers.out_end();
  }

  // Hands every complete line to its handler; at the end of the stream, the rest too. False when
  // the output handler asked to stop.
  bool deliver(Stream& stream, bool at_end) {
    size_t start = 0;
    bool go_on = true;
    for (size_t nl; go_on && (nl = stream.pending.find('\n', start)) != std::string::npos;
         start = nl + 1)
      go_on = hand_over(stream, std::string_view(stream.pending).substr(start, nl - start));
    stream.pending.erase(0, start);
    bool flush = at_end || (&stream == &err && stream.pending.size() >= kMaxErrorLine);
    if (go_on && flush && !stream.pending.empty()) {
      go_on = hand_over(stream, stream.pending);
      stream.pending.clear();
    }
    return go_on;
  }

  bool hand_over(Stream& stream, std::string_view line) {
    try {
      if (&stream == &out) return !handlers.out_line || handlers.out_line(line);
      if (handlers.err_line) handlers.err_line(line);
    } catch (const std::exception& e) {
      util::log::error(kLog, "line handler failed: {}", e.what());
    }
    return true;
  }

  void run() {
    char chunk[kChunk];
    while (out.fd >= 0 || err.fd >= 0) {
      pollfd fds[3];
      nfds_t count = 0;
      fds[count++] = {wake, POLLIN, 0};
      for (Stream* s : {&out, &err})
        if (s->fd >= 0) fds[count++] = {s->fd, POLLIN, 0};
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        util::log::error(kLog, "poll failed: {}", os_error_text(errno));
        break;
      }
      if (fds[0].revents != 0) break;
      for (nfds_t i = 1; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        Stream& stream = fds[i].fd == out.fd ? out : err;
        ssize_t n = ::read(stream.fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        bool at_end = n <= 0;
        if (n > 0) stream.pending.append(chunk, static_cast<size_t>(n));
        bool go_on = deliver(stream, at_end);
        if (&stream == &out && (at_end || !go_on))
          end_out();
        else if (at_end)
          close_fd(err.fd);
      }
    }
    end_out();
  }
};

LinePump::LinePump(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

util::Result<std::unique_ptr<LinePump>> LinePump::start(int out_fd, int err_fd,
                                                        Handlers handlers) {
  auto inner = std::make_shared<Inner>();
  inner->handlers = std::move(handlers);
  inner->wake = ::eventfd(0, EFD_CLOEXEC);
  if (inner->wake < 0) return util::fail(os_error_text(errno));
  for (auto [from, to] : {std::pair{out_fd, &inner->out.fd}, std::pair{err_fd, &inner->err.fd}}) {
    if (from < 0) continue;
    *to = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (*to < 0) return util::fail(os_error_text(errno));
  }
  if (inner->out.fd < 0) inner->out_ended = true;
  std::unique_ptr<LinePump> pump(new LinePump(inner));
  try {
    pump->thread_ = std::thread([inner] {
      try {
        inner->run();
      } catch (const std::exception& e) {
        util::log::error(kLog, "line reader stopped: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    return util::fail(e.what());
  }
  return pump;
}

LinePump::~LinePump() {
  uint64_t one = 1;
  (void)!::write(inner_->wake, &one, sizeof one);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

util::Status write_before(int fd, std::string_view text,
                          std::chrono::steady_clock::time_point deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return util::fail(os_error_text(errno));
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return util::fail(os_error_text(errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return util::fail(os_error_text(errno));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return util::fail(std::string(kTimedOut));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
        errno != EINTR)
      return util::fail(os_error_text(errno));
  }
  return {};
}

}  // namespace platform
