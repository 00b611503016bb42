#include "platform/line_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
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
// The room for a pending line that stays allocated between lines.
constexpr size_t kKeptRoom = 1 << 20;
// The most read of a stream once its program has exited: more than any pipe holds.
constexpr size_t kDrainedAfterExit = 4 << 20;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One stream's descriptor, the part of a line read so far and, while an over-long output line is
// being skipped, how much of it has gone by.
struct Stream {
  int fd = -1;
  std::string pending;
  bool skipping = false;
  size_t skipped = 0;
};

}  // namespace

struct LinePump::Inner {
  Handlers handlers;
  Stream out;
  Stream err;
  int wake = -1;
  // Readable once the program exits; -1 when no program is watched.
  int exit = -1;
  bool out_ended = false;

  ~Inner() {
    close_fd(out.fd);
    close_fd(err.fd);
    close_fd(wake);
    close_fd(exit);
  }

  void end_out() {
    close_fd(out.fd);
    std::string().swap(out.pending);
    if (out_ended) return;
    out_ended = true;
    if (handlers.out_end) handlers.out_end();
  }

  // Splits one read into lines, each byte looked at once: complete lines go to the handler
  // (straight from the read when nothing of them was pending), the rest waits for the next read. An
  // output line that grows past kMaxOutputLine is dropped as it streams, up to its line feed; error
  // output goes out in pieces instead. False when the output handler asked to stop.
  bool deliver(Stream& stream, std::string_view data) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
      if (stream.skipping) {
        stream.skipped += piece.size();
        if (nl != std::string_view::npos) end_skip(stream);
        continue;
      }
      if (nl == std::string_view::npos) {
        keep(stream, piece);
        break;
      }
      if (too_long(stream, piece)) {
        start_skip(stream, piece);
        end_skip(stream);
        continue;
      }
      if (!stream.pending.empty()) stream.pending.append(piece);
      if (!(stream.pending.empty() ? hand_over(stream, piece) : flush(stream))) return false;
    }
    return &stream != &err || stream.pending.size() < kMaxErrorLine || flush(stream);
  }

  // The end of the stream: a last line without a line feed is a line too.
  bool finish(Stream& stream) {
    if (stream.skipping) end_skip(stream);
    return stream.pending.empty() || flush(stream);
  }

  // Hands over what is pending; the room a long line took is given back.
  bool flush(Stream& stream) {
    bool go_on = hand_over(stream, stream.pending);
    stream.pending.clear();
    if (stream.pending.capacity() > kKeptRoom) std::string().swap(stream.pending);
    return go_on;
  }

  // Keeps the start of a line that has no line feed yet, or starts skipping it when it is too long.
  void keep(Stream& stream, std::string_view piece) {
    if (too_long(stream, piece)) {
      start_skip(stream, piece);
      return;
    }
    // A line that outgrows the room kept between lines gets room for the longest at once (its
    // pages taken only as it fills), so no chain of ever larger copies stays behind in the heap.
    size_t needed = stream.pending.size() + piece.size();
    if (needed > stream.pending.capacity())
      stream.pending.reserve(needed > kKeptRoom ? std::max(needed, kMaxOutputLine)
                                                : std::max(needed, 2 * stream.pending.capacity()));
    stream.pending.append(piece);
  }

  bool too_long(const Stream& stream, std::string_view piece) const {
    return &stream == &out && stream.pending.size() + piece.size() > kMaxOutputLine;
  }

  void start_skip(Stream& stream, std::string_view piece) {
    util::log::warn(kLog, "output line longer than {} bytes: skipping it", kMaxOutputLine);
    stream.skipping = true;
    stream.skipped = stream.pending.size() + piece.size();
    std::string().swap(stream.pending);
  }

  void end_skip(Stream& stream) {
    util::log::warn(kLog, "output line of {} bytes skipped", stream.skipped);
    stream.skipping = false;
    stream.skipped = 0;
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

  // One read of a stream that poll found ready, handed on; the stream ends where it did. Answers
  // how many bytes it read.
  size_t read_once(Stream& stream) {
    char chunk[kChunk];
    ssize_t n = ::read(stream.fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    bool at_end = n <= 0;
    bool go_on =
        at_end ? finish(stream) : deliver(stream, std::string_view(chunk, static_cast<size_t>(n)));
    if (&stream == &out && (at_end || !go_on))
      end_out();
    else if (at_end)
      close_fd(err.fd);
    return at_end ? 0 : static_cast<size_t>(n);
  }

  // The program exited: what its streams hold now is read (at most kDrainedAfterExit of each, so
  // a helper that goes on writing cannot keep the reading up), and then they count as ended,
  // whoever else still holds their write ends.
  void drain_after_exit() {
    for (Stream* stream : {&out, &err}) {
      pollfd ready{stream->fd, POLLIN, 0};
      for (size_t drained = 0; drained < kDrainedAfterExit && stream->fd >= 0 &&
                               ::poll(&ready, 1, 0) > 0 && ready.revents != 0;)
        drained += read_once(*stream) + 1;  // a read that takes nothing still counts
      if (stream->fd >= 0) (void)finish(*stream);
    }
    close_fd(err.fd);
    end_out();
  }

  void run() {
    while (out.fd >= 0 || err.fd >= 0) {
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = {wake, POLLIN, 0};
      fds[count++] = {exit, POLLIN, 0};  // poll passes over a negative descriptor
      for (Stream* s : {&out, &err})
        if (s->fd >= 0) fds[count++] = {s->fd, POLLIN, 0};
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        util::log::error(kLog, "poll failed: {}", os_error_text(errno));
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        drain_after_exit();
        break;
      }
      for (nfds_t i = 2; i < count; ++i)
        if (fds[i].revents != 0) read_once(fds[i].fd == out.fd ? out : err);
    }
    end_out();
  }
};

LinePump::LinePump(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

util::Result<std::unique_ptr<LinePump>> LinePump::start(int out_fd, int err_fd, Handlers handlers,
                                                        pid_t program) {
  auto inner = std::make_shared<Inner>();
  inner->handlers = std::move(handlers);
  inner->wake = ::eventfd(0, EFD_CLOEXEC);
  if (inner->wake < 0) return util::fail(os_error_text(errno));
  if (program > 0) {
    // A descriptor of the process itself (not reaping it), readable once it has exited.
    inner->exit = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    if (inner->exit < 0) return util::fail(os_error_text(errno));
    (void)::fcntl(inner->exit, F_SETFD, FD_CLOEXEC);
  }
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
  if (thread_.joinable()) thread_.join();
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
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return util::fail(util::ErrorCode::timed_out, kTimedOut);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
        errno != EINTR)
      return util::fail(os_error_text(errno));
  }
  return {};
}

}  // namespace platform
