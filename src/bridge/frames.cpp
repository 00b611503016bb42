/*
 * Turns JSON values into length-prefixed frames and back, in whatever pieces the descriptors
 * allow. A reader's caller repeats space(), a read and filled() until a frame is complete, then
 * must call take() before reading on. On the writing side, send() queues whole frames and
 * write_some() moves the oldest one forward, naming tickets as their frames start and finish.
 */
#include "bridge/frames.h"

#include <algorithm>

#include "platform/io.h"
#include "util/log.h"

namespace native_messaging {
namespace {

uint32_t length_of(const char* header) {
  // Plain char may be signed, and a byte from 0x80 up would then spread ones over the higher
  // bytes.
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::string encode_frame(const util::Json& value) {
  std::string body = util::dump_compact(value);
  auto length = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Lowest byte first on a machine of either byte order: a body of 300 bytes gets the prefix 2C 01
  // 00 00.
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += body;
  return frame;
}

util::Status fits_browser(std::string_view body) {
  // The limit is inclusive and leaves out the 4 prefix bytes: 1048576 fits, 1048577 does not.
  if (body.size() <= kMaxBrowserMessage) return {};
  return util::fail("Too long for the browser: " + std::to_string(body.size()) +
                    " bytes, and the browser takes at most " + std::to_string(kMaxBrowserMessage));
}

std::span<char> FrameReader::space() {
  // Offers only the rest of the current part, so one read cannot run into the body or the next
  // frame: with 3 length bytes in, the span is 1 byte long.
  if (header_read_ < 4) return {header_ + header_read_, 4 - header_read_};
  return {body_.data() + body_read_, body_.size() - body_read_};
}

FrameReader::Step FrameReader::filled(size_t count) {
  if (header_read_ < 4) {
    header_read_ += count;
    if (header_read_ < 4) return Step::more;
    const uint32_t length = length_of(header_);
    // Checked before the body is allocated, so a refused length costs no memory. The reader is not
    // reset here and cannot go on after a refusal.
    if (length == 0 || length > max_length_) return Step::refused;
    body_.assign(length, '\0');
    body_read_ = 0;
    return Step::more;
  }
  body_read_ += count;
  return body_read_ == body_.size() ? Step::frame : Step::more;
}

uint32_t FrameReader::announced() const {
  // take() leaves the header bytes alone, so this holds until the next header overwrites them.
  return length_of(header_);
}

std::string FrameReader::take() {
  header_read_ = 0;
  body_read_ = 0;
  return std::exchange(body_, std::string());
}

std::optional<Output::Ticket> Output::send(const util::Json& value) {
  std::string bytes = encode_frame(value);
  if (auto fits = fits_browser(std::string_view(bytes).substr(4)); !fits) {
    util::log::warn("native_messaging", "a frame is not written: {}", fits.error());
    return std::nullopt;
  }
  const Ticket ticket = next_++;
  pending_ += bytes.size();
  frames_.push_back({ticket, std::move(bytes)});
  return ticket;
}

util::Result<Output::Progress> Output::write_some(int fd) {
  Progress progress;
  // One piece per call: a descriptor that was ready takes it without blocking; the loop comes
  // back once it is ready again.
  if (frames_.empty()) return progress;
  Frame& frame = frames_.front();
  auto written = platform::write_some(fd, std::string_view(frame.bytes).substr(frame.written));
  if (!written) return util::fail(written.error());
  // Tested before the count is added, as only the first piece finds 0 there. A 14-byte frame
  // written as 5 and then 9 bytes is started by the first call and finished by the second.
  if (*written > 0 && frame.written == 0) progress.started.push_back(frame.ticket);
  frame.written += *written;
  pending_ -= *written;
  if (frame.written == frame.bytes.size()) {
    progress.finished.push_back(frame.ticket);
    frames_.pop_front();
  }
  return progress;
}

std::vector<Output::Ticket> Output::drop_all() {
  std::vector<Ticket> dropped;
  // The first ticket may belong to a frame already written in part.
  for (const Frame& frame : frames_) dropped.push_back(frame.ticket);
  frames_.clear();
  pending_ = 0;
  return dropped;
}

}  // namespace native_messaging
