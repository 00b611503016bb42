/*
 * Runs an Xvfb server for a test and collects a child's output on a reader thread; the display's
 * name is taken from that output. The reader and its callers share text_ under mutex_, and waiting
 * is done by polling through wait_until(). The reader stops only when its stream ends or fails, so
 * the writer has to be gone before a ChildOutput is destroyed, or the join hangs.
 */
#include "support/virtual_display.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace testing_support {

using namespace std::chrono_literals;

ChildOutput::ChildOutput(int fd)
    : thread_([this, fd] {
        char buffer[4096];
        ssize_t n;
        // The read blocks outside the lock, so text() can answer while the child is silent.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          text_.append(buffer, static_cast<size_t>(n));
        }
      }) {}

ChildOutput::~ChildOutput() {
  thread_.join();
}

std::string ChildOutput::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

bool ChildOutput::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_until([&] { return text().find(needle) != std::string::npos; }, timeout);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the deadline counts a condition that came true during the last sleep, and
  // gives a zero timeout its one check.
  return done();
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start() {
  // The server reports the number of the display it took once it is ready.
  auto server = platform::ChildProcess::spawn(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"},
      {.pipe_stdout = true, .environment = {}});
  if (!server) {
    ADD_FAILURE() << "Xvfb cannot start (scripts/bootstrap installs xvfb): " << server.error();
    return nullptr;
  }
  auto display = std::unique_ptr<VirtualDisplay>(new VirtualDisplay());
  display->output_ = std::make_unique<ChildOutput>((*server)->stdout_fd());
  display->server_ = std::move(*server);
  // The line end is awaited because the number may arrive in pieces: a lone "1" could be the start
  // of "12".
  if (!display->output_->wait_for("\n", 20s)) {
    ADD_FAILURE() << "Xvfb reported no display";
    return nullptr;
  }
  const std::string text = display->output_->text();
  display->name_ = ":" + text.substr(0, text.find('\n'));
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  // Killing the server closes the writing end of the pipe, which lets the reader finish. server_
  // goes last because the reader uses its descriptor until the join.
  server_->kill();
  output_.reset();  // its stream has ended with the server
  server_.reset();
}

}  // namespace testing_support
