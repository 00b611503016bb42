// Collects the log records written while it lives, for tests that check what was logged or wait
// for a record that marks a point in background work.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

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

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
