#include "support/test_extension.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "bridge/frames.h"
#include "util/files.h"

namespace testing_support {

TestExtension::TestExtension() {
  // A host that ended closes its input; writing to it must fail, not end the test process.
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto started = platform::ChildProcess::spawn({ZOMET_EXE, "--native-messaging"}, options);
  if (!started) throw std::runtime_error("cannot start the host: " + started.error());
  host_ = std::move(*started);
}

void TestExtension::send(const util::Json& message) {
  send_bytes(native_messaging::encode_frame(message));
}

void TestExtension::send_bytes(const std::string& bytes) {
  (void)util::files::write_all(host_->stdin_fd(), bytes);
}

std::optional<util::Json> TestExtension::receive(std::chrono::milliseconds timeout) {
  auto body = native_messaging::read_frame(host_->stdout_fd(), timeout);
  if (!body) return std::nullopt;
  return util::parse_json(*body);
}

void TestExtension::close_input() { host_->close_stdin(); }

void TestExtension::close_output() { host_->close_stdout(); }

int TestExtension::wait_exit(std::chrono::milliseconds timeout) {
  auto status = host_->wait(timeout);
  return status ? *status : -1;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

std::string frame_header(uint32_t length) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  return out;
}

}  // namespace testing_support
