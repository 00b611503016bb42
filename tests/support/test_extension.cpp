/*
 * Starts the host program as a child process and exchanges length-prefixed frames with it over
 * pipes. What has been read but not yet used is kept between calls, in reader_ for frames and in
 * log_ for log text. The free functions at the end work on plain descriptors and bytes, for tests
 * that look below the level of whole frames.
 */
#include "support/test_extension.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "bridge/frames.h"
#include "platform/io.h"
#include "util/files.h"

namespace testing_support {

TestExtension::TestExtension(bool read_log) {
  // A host that ended closes its input; writing to it must fail, not end the test process.
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  // A pipe that nobody drains fills up in time and blocks its writer, so stderr is piped only for
  // tests that go on to read the log.
  if (read_log) {
    options.pipe_stderr = true;
    options.environment = {{"SPDLOG_LEVEL", "info"}};
  }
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
  auto body = read_frame(host_->stdout_fd(), reader_, timeout);
  if (!body) return std::nullopt;
  return util::parse_json(*body);
}

bool TestExtension::send_until_blocked(const std::string& chunk, std::chrono::milliseconds quiet) {
  const int fd = host_->stdin_fd();
  // These flags are put back at the end; without that, later sends would not wait for room in the
  // pipe.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  size_t written = 0;
  size_t at = 0;
  bool blocked = false;
  while (written < (size_t{64} << 20)) {
    ssize_t n = ::write(fd, chunk.data() + at, chunk.size() - at);
    if (n > 0) {
      written += static_cast<size_t>(n);
      // A partial write goes on from where it stopped, so the host sees unbroken copies of the
      // chunk. With a 10-byte chunk, 8 bytes written leave at = 8, and 2 more bring it back to 0.
      at = (at + static_cast<size_t>(n)) % chunk.size();
      continue;
    }
    // EAGAIN means the pipe is full, and then only a poll that runs out after `quiet` counts as
    // blocked. Another error, such as EPIPE after the host has ended, leaves the answer false.
    if (n < 0 && errno != EAGAIN) break;
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, static_cast<int>(quiet.count())) == 0) {
      blocked = true;
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return blocked;
}

void TestExtension::close_input() {
  host_->close_stdin();
}

void TestExtension::close_output() {
  host_->close_stdout();
}

int TestExtension::wait_exit(std::chrono::milliseconds timeout) {
  auto status = host_->wait(timeout);
  return status ? *status : -1;
}

bool TestExtension::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The search covers all the text gathered so far, so a match split across two reads is found,
  // and so is one that an earlier call had already read.
  while (log_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{host_->stderr_fd(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(host_->stderr_fd(), buffer, sizeof buffer);
    if (n <= 0) return false;
    log_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string read_some(int fd, size_t size, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    // Asks for no more than is still missing, so bytes beyond `size` stay in the pipe for the next
    // reader.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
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
  // The lowest byte goes first: a length of 300, which is 0x12C, gives the bytes 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
  return out;
}

}  // namespace testing_support
