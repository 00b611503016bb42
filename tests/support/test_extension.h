// A stand-in for the browser extension: starts the real `zomet --native-messaging` and speaks
// native messaging frames to it over its standard input and output.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bridge/frames.h"
#include "fixtures/host_frames.h"
#include "platform/process.h"
#include "util/json.h"

namespace testing_support {

class TestExtension {
 public:
  // Starts the host with the test's environment (its ZOMET_HOME included). With `read_log`, the
  // host's log records (info and above) go to a pipe that wait_for_log reads.
  explicit TestExtension(bool read_log = false);

  void send(const util::Json& message);
  // Raw bytes, for frames the host must refuse.
  void send_bytes(const std::string& bytes);
  // The next frame from the host, parsed; nothing when none arrives in time or it is not JSON.
  std::optional<util::Json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes `chunk` again and again until the host's input stays full for `quiet`: true then (the
  // host no longer reads); false when 64 MiB went in without that.
  bool send_until_blocked(const std::string& chunk, std::chrono::milliseconds quiet);
  // Ends the host's input, as a browser does when the port closes.
  void close_input();
  // Stops reading the host's output: its writes fail from now on.
  void close_output();
  // The host's exit status; -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int pid() const { return host_->pid(); }
  // The host's standard output, for a test that reads a frame piece by piece.
  int output_fd() const { return host_->stdout_fd(); }
  // Waits until a log record of the host holds `text` (read_log only); false when none did in time.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(40));

 private:
  std::unique_ptr<platform::ChildProcess> host_;
  std::string log_;
  // Kept between calls, so a frame that a timed-out receive began is finished by the next one.
  native_messaging::FrameReader reader_;
};

using fixtures::read_frame;

// Everything readable from the descriptor until its writers close it.
std::string read_to_end(int fd);

// Reads up to `size` bytes from `fd`, fewer only when its writers close it or `timeout` passes.
std::string read_some(int fd, size_t size, std::chrono::milliseconds timeout);

// The 4-byte little-endian length of a frame.
std::string frame_header(uint32_t length);

}  // namespace testing_support
