// Collects the log records written while it lives, for tests that check what was logged or wait
// for a record that marks a point in background work.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// Makes the logger ready for captures; the test binary calls it before any thread logs.
void install_log_captures();

class LogCapture {
 public:
  // Starts collecting every level, from debug up.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, each as "[target] text".
  std::vector<std::string> records() const;
  // How many records hold `text`.
  size_t count(const std::string& text) const;
  // Waits until a record holds `text`; false when none did within `timeout`.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` records hold `text`; false when fewer did within `timeout`.
  bool wait_for_count(const std::string& text, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
