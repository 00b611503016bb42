/*
 * Gathers log messages in memory through a sink attached to the application's logger for as long
 * as a capture lives. Logging threads add records and wake the waiting ones; the queries and waits
 * of LogCapture all end in its sink, which guards the list with a lock of its own.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "util/log.h"

namespace testing_support {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(records_mutex_);
    return records_;
  }
  bool wait_for(const std::string& text, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(records_mutex_);
    // Records that came in before the call count too, so a message logged ahead of the wait is not
    // missed; after that, new records lead to another count.
    return added_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count_if(
                 records_.begin(), records_.end(),
                 [&](const std::string& r) { return r.find(text) != std::string::npos; })) >= count;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    {
      std::lock_guard<std::mutex> lock(records_mutex_);
      // The payload is only a view of the logger's text, so it is copied; no pattern is applied,
      // which leaves out time and level.
      records_.emplace_back(message.payload.data(), message.payload.size());
    }
    added_.notify_all();
  }
  void flush_() override {}

 private:
  mutable std::mutex records_mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> records_;
};

namespace {

// The logger's own list of sinks is not safe to change while other threads log, so it holds one
// distributing sink from the start, and captures come and go in that sink's list, under its lock.
spdlog::sinks::dist_sink_mt& captures() {
  // Made and attached on the first call; later calls find the same sink.
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> installed = [] {
    auto made = std::make_shared<spdlog::sinks::dist_sink_mt>();
    util::log::logger().sinks().push_back(made);
    return made;
  }();
  return *installed;
}

}  // namespace

void install_log_captures() {
  captures();
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  captures().add_sink(sink_);
  // Without this the logger could drop debug messages before a sink sees them; the level stays at
  // debug after the capture has gone.
  util::log::logger().set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  captures().remove_sink(sink_);
}

std::vector<std::string> LogCapture::records() const {
  return sink_->records();
}

size_t LogCapture::count(const std::string& text) const {
  auto all = records();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& r) {
    return r.find(text) != std::string::npos;
  }));
}

bool LogCapture::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
  return sink_->wait_for(text, 1, timeout);
}

bool LogCapture::wait_for_count(const std::string& text, size_t count,
                                std::chrono::milliseconds timeout) const {
  return sink_->wait_for(text, count, timeout);
}

}  // namespace testing_support
