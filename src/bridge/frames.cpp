#include "bridge/frames.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "util/files.h"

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

}  // namespace

SharedOutput make_shared_output(int fd) {
  return std::make_shared<util::Guarded<FrameOutput>>(FrameOutput{fd});
}

std::string encode_frame(const util::Json& value) {
  std::string body = util::dump_compact(value);
  auto length = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += body;
  return frame;
}

bool write_framed(const SharedOutput& output, const util::Json& value) {
  std::string frame = encode_frame(value);
  auto guard = output->lock();
  if (!guard) return false;
  // The descriptor is unbuffered: the frame is flushed once write_all returns.
  return util::files::write_all((*guard)->fd, frame).has_value();
}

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
