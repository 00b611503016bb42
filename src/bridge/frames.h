// Native messaging frames: a 4-byte little-endian length, then that many bytes of compact UTF-8
// JSON. The host reads them with a FrameReader as its input delivers bytes, and writes them
// through one Output, in the order they were sent, as fast as the browser reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace native_messaging {

// The largest frame body accepted from the extension: 64 MiB.
inline constexpr uint32_t kMaxFrameLength = 64u * 1024u * 1024u;
// The largest message the browser takes from the host: it drops the connection on a longer one.
inline constexpr size_t kMaxBrowserMessage = 1024 * 1024;

// The frame bytes for a value: length prefix and compact JSON text.
std::string encode_frame(const util::Json& value);

// Succeeds when a message body of compact JSON fits what the browser takes. Error: "Too long for
// the browser: {n} bytes, and the browser takes at most 1048576".
util::Status fits_browser(std::string_view body);

// Assembles frames from the bytes of the input as they arrive: the body is read straight into
// its own buffer, allocated at the announced size.
class FrameReader {
 public:
  explicit FrameReader(uint32_t max_length = kMaxFrameLength) : max_length_(max_length) {}
  // Where the next read should put its bytes: the rest of the length, or of the body.
  std::span<char> space();
  enum class Step { more, frame, refused };
  // `count` bytes were read into space(). `frame`: a whole body waits in take(); `refused`: the
  // announced length is 0 or above the maximum.
  Step filled(size_t count);
  std::string take();
  // The length the last whole header announced.
  uint32_t announced() const;

 private:
  uint32_t max_length_;
  char header_[4] = {};
  size_t header_read_ = 0;
  std::string body_;
  size_t body_read_ = 0;
};

// The frames a host has still to write, oldest first. A frame is written in pieces as the
// descriptor takes them, so a browser that does not read never holds the writer in a write.
class Output {
 public:
  using Ticket = uint64_t;
  // Queues the frame of `value`; its ticket tells its progress. A body the browser would not
  // take is never queued (logged; nothing is answered).
  std::optional<Ticket> send(const util::Json& value);
  bool empty() const { return frames_.empty(); }
  // Bytes queued and not written yet.
  size_t pending_bytes() const { return pending_; }

  // What one write_some did: frames whose first byte and whose last byte it wrote.
  struct Progress {
    std::vector<Ticket> started;
    std::vector<Ticket> finished;
  };
  // Writes what the descriptor takes now without blocking (call it once a wait says it is
  // ready). Error: the system's message; the reader is gone, and nothing more can be written.
  util::Result<Progress> write_some(int fd);
  // The tickets of every frame still queued, which are dropped (the writing has ended).
  std::vector<Ticket> drop_all();

 private:
  struct Frame {
    Ticket ticket;
    std::string bytes;
    size_t written = 0;
  };
  std::deque<Frame> frames_;
  size_t pending_ = 0;
  Ticket next_ = 1;
};

}  // namespace native_messaging
