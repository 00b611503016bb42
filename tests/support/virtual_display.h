// What the tests of the real window share: an X display of their own (Xvfb) and the output of a
// child process collected while it runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"

namespace testing_support {

// Everything a child writes on `fd` (its standard output), read on a thread of its own until the
// stream ends.
class ChildOutput {
 public:
  explicit ChildOutput(int fd);
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  std::string text();
  // Whether `needle` appeared within `timeout`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

// Polls `done` every 50 ms until it holds or `timeout` has passed; answers its last value.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// An Xvfb server on a display number it chose, ended with this object.
class VirtualDisplay {
 public:
  // Fails the test (and answers nothing) when the server cannot start or reports no display.
  static std::unique_ptr<VirtualDisplay> start();
  ~VirtualDisplay();
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  VirtualDisplay() = default;
  std::unique_ptr<platform::ChildProcess> server_;
  std::unique_ptr<ChildOutput> output_;
  std::string name_;
};

}  // namespace testing_support
