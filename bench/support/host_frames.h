// Reading the host's answers in the benchmarks that drive the real host, as the host reads its own
// input: a FrameReader fed by what each read gives.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

#include "bridge/frames.h"
#include "platform/io.h"

namespace bench_support {

// The next frame body from `fd`; nothing when the input ends or fails first, or `timeout` passes.
inline std::optional<std::string> read_host_frame(int fd, std::chrono::milliseconds timeout) {
  using native_messaging::FrameReader;
  FrameReader reader;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    auto read = platform::read_some(fd, reader.space());
    if (!read || *read == 0) return std::nullopt;
    switch (reader.filled(*read)) {
      case FrameReader::Step::more:
        break;
      case FrameReader::Step::frame:
        return reader.take();
      case FrameReader::Step::refused:
        return std::nullopt;
    }
  }
}

}  // namespace bench_support
