// Native messaging frames: a 4-byte little-endian length, then that many bytes of compact UTF-8
// JSON. The host's reading loop and its outbox relay both send through one `FrameWriter`, whose
// thread alone writes the output, so frames never interleave and neither sender ever waits for a
// browser that does not read.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/json.h"

namespace native_messaging {

// The largest frame body accepted from the extension: 64 MiB.
inline constexpr uint32_t kMaxFrameLength = 64u * 1024u * 1024u;

// The frame bytes for a value: length prefix and compact JSON text.
std::string encode_frame(const util::Json& value);

// Writes frames to one descriptor (the host's standard output) on a thread of its own, in the
// order they were sent. Once a write fails, every later frame fails too: the reader is gone.
class FrameWriter {
 public:
  // Told once per frame, on the writer's thread (or at once on the sender's, once the writer has
  // stopped): true when the whole frame was written; false when its write failed, or it was
  // abandoned or never begun because the writer stopped.
  using Written = std::function<void(bool whole)>;

  // Starts the thread. Throws std::system_error when it cannot.
  explicit FrameWriter(int fd);
  // stop() with no time for what is still queued.
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues one frame holding `value`; never waits for the output.
  void send(const util::Json& value, Written written = {});

  // Writes what is queued for at most `bound`, abandons a frame still being written then (its
  // reader gets it cut short), fails the rest and joins the thread. Later sends fail at once.
  // Safe to call more than once, and from any thread but the writer's own.
  void stop(std::chrono::milliseconds bound);

 private:
  struct Frame {
    std::string bytes;
    Written written;
  };
  void run();
  bool write_whole(const std::string& bytes);

  const int fd_;
  const int wake_fd_;  // an eventfd that interrupts the thread's wait for the output
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Frame> queue_;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> give_up_at_;
  bool broken_ = false;  // only the writer's thread reads or writes it
  std::mutex stop_mutex_;
  std::thread thread_;
};

// The host's output, shared by its reading loop and its relay thread.
using SharedOutput = std::shared_ptr<FrameWriter>;
SharedOutput make_shared_output(int fd);

// Reads one frame body from `fd`. Nothing when the input ends or fails before a whole frame,
// when the announced length is 0 or above `max_length`, or when `timeout` passes first
// (none: wait without limit).
std::optional<std::string> read_frame(int fd, std::optional<std::chrono::milliseconds> timeout,
                                      uint32_t max_length = kMaxFrameLength);

}  // namespace native_messaging
