/*
 * Checks native messaging framing, where a frame is a four-byte length, lowest byte first,
 * followed by that many bytes of JSON. The early tests pin the exact bytes encode_frame yields.
 * FrameReader is then driven through its cycle of space, filled and take, and Output through send
 * and write_some on real pipes. The pipe tests need a reader or a deliberately closed end, because
 * what a write does depends on the other side.
 */
#include "bridge/frames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/test_extension.h"

namespace native_messaging {
namespace {

// Owns both descriptors of a pipe; -1 marks a write end that is already closed, so the destructor
// does not close that number again.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  void close_write() {
    ::close(write_end);
    write_end = -1;
  }
};

TEST(Frames, empty_object_is_length_two_and_braces) {
  // The explicit size 6 keeps the zero bytes; built from the literal alone, the string would end
  // after \x02.
  EXPECT_EQ(encode_frame(util::Json::object()), std::string("\x02\x00\x00\x00{}", 6));
}

TEST(Frames, length_counts_utf8_bytes_not_characters) {
  std::string frame = encode_frame({{"t", "äö€"}});
  // {"t":"äö€"} is 8 ASCII bytes plus 2 + 2 + 3 bytes, though only 11 characters.
  EXPECT_EQ(frame.substr(0, 4), testing_support::frame_header(15));
  EXPECT_EQ(frame.size(), 4u + 15u);
}

TEST(Frames, ad_hoc_objects_are_written_with_sorted_keys) {
  util::Json value = {{"type", "ack"}, {"hello", true}, {"a", 1}};
  EXPECT_EQ(encode_frame(value).substr(4), R"({"a":1,"hello":true,"type":"ack"})");
}

// The host's reader, fed as its input delivers bytes: all at once as far as it asks, or one byte
// at a time. A length of 0 or above the maximum is refused; a short body never becomes a frame.
TEST(Frames, reader_refuses_zero_and_oversized_lengths_and_short_bodies) {
  enum class Outcome { refused, frame, more };
  struct Case {
    std::string bytes;
    uint32_t max_length;
    Outcome outcome;
  } cases[] = {
      {testing_support::frame_header(0), 64, Outcome::refused},
      {testing_support::frame_header(65) + std::string(65, ' '), 64, Outcome::refused},
      {testing_support::frame_header(64) + std::string(64, ' '), 64, Outcome::frame},
      {testing_support::frame_header(10) + "short", 64, Outcome::more},
      {"\x01\x00", 64, Outcome::more},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.bytes.size(), size_t{1}}) {
      SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes in pieces of " + std::to_string(piece));
      FrameReader reader(c.max_length);
      Outcome outcome = Outcome::more;
      size_t at = 0;
      while (at < c.bytes.size() && outcome == Outcome::more) {
        std::span<char> space = reader.space();
        // The smallest of the three bounds keeps the copy inside the reader's span and inside the
        // input, whatever the piece size.
        const size_t count = std::min({piece, space.size(), c.bytes.size() - at});
        std::copy_n(c.bytes.data() + at, count, space.data());
        at += count;
        // The bytes must already be in the span when filled is told their count. If the input runs
        // out first, the outcome stays more.
        switch (reader.filled(count)) {
          case FrameReader::Step::more:
            break;
          case FrameReader::Step::frame:
            outcome = Outcome::frame;
            EXPECT_EQ(reader.take(), c.bytes.substr(4));
            break;
          case FrameReader::Step::refused:
            outcome = Outcome::refused;
            break;
        }
      }
      EXPECT_EQ(outcome, c.outcome);
    }
  }
}

// The frames of an Output come out whole, in order, however little the descriptor takes at a time;
// each tells when its first and its last byte went.
TEST(Frames, output_writes_whole_frames_in_order_in_pieces) {
  Pipe pipe;
  Output output;
  std::vector<Output::Ticket> tickets;
  for (int i = 0; i < 50; ++i)
    tickets.push_back(*output.send({{"i", i}, {"pad", std::string(9000, 'x')}}));
  std::string reader_output;
  // Fifty frames of about 9 KB come to some 450 KB, more than a Linux pipe holds by default, so
  // something must drain it while the loop writes.
  std::thread reader([&] { reader_output = testing_support::read_to_end(pipe.read_end); });
  std::vector<Output::Ticket> started;
  std::vector<Output::Ticket> finished;
  while (!output.empty()) {
    auto progress = output.write_some(pipe.write_end);
    ASSERT_TRUE(progress);
    // A frame may start in one call and finish in a later one, so tickets are gathered over all
    // calls before comparing.
    started.insert(started.end(), progress->started.begin(), progress->started.end());
    finished.insert(finished.end(), progress->finished.begin(), progress->finished.end());
  }
  EXPECT_EQ(output.pending_bytes(), 0u);
  // The reader runs until end of file, which comes only once the write end is closed; joining
  // before that would hang.
  pipe.close_write();
  reader.join();
  EXPECT_EQ(started, tickets);
  EXPECT_EQ(finished, tickets);
  size_t at = 0;
  int next = 0;
  while (at < reader_output.size()) {
    ASSERT_GE(reader_output.size() - at, 4u);
    uint32_t length = 0;
    // Goes from the highest byte down: 38 23 00 00 gives 0, 0, 0x23, then 0x2338, which is 9016.
    // The unsigned cast keeps bytes above 0x7f from sign-extending.
    for (int k = 3; k >= 0; --k)
      length = length << 8 | static_cast<unsigned char>(reader_output[at + static_cast<size_t>(k)]);
    auto value = util::parse_json(std::string_view(reader_output).substr(at + 4, length));
    ASSERT_TRUE(value) << "frame at byte " << at << " is not whole";
    EXPECT_EQ((*value)["i"], next++);
    at += 4 + length;
  }
  EXPECT_EQ(next, 50);
}

TEST(Frames, a_frame_longer_than_the_browser_takes_is_never_queued) {
  Output output;
  // {"pad":""} takes 10 bytes besides the padding, so this body is exactly at the maximum and the
  // next is 10 bytes over.
  EXPECT_TRUE(output.send({{"pad", std::string(kMaxBrowserMessage - 10, 'x')}}));
  EXPECT_FALSE(output.send({{"pad", std::string(kMaxBrowserMessage, 'x')}}));
  EXPECT_EQ(output.drop_all().size(), 1u);
}

TEST(Frames, writing_to_a_closed_pipe_fails_without_ending_the_process) {
  // Without this, SIGPIPE would end the test process at the write; ignored, the write fails with
  // EPIPE, whose text is "Broken pipe".
  platform::ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Output output;
  (void)output.send({{"type", "pong"}});
  auto written = output.write_some(fds[1]);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
  ::close(fds[1]);
}

}  // namespace
}  // namespace native_messaging
