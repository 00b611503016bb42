#include "support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "util/log.h"

namespace testing_support {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(records_mutex_);
    return records_;
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(records_mutex_);
    return added_.wait_for(lock, timeout, [&] {
      return std::any_of(records_.begin(), records_.end(),
                         [&](const std::string& r) { return r.find(text) != std::string::npos; });
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    {
      std::lock_guard<std::mutex> lock(records_mutex_);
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

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto& logger = util::log::logger();
  logger.sinks().push_back(sink_);
  logger.set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  auto& sinks = util::log::logger().sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::records() const { return sink_->records(); }

size_t LogCapture::count(const std::string& text) const {
  auto all = records();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& r) {
    return r.find(text) != std::string::npos;
  }));
}

bool LogCapture::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
  return sink_->wait_for(text, timeout);
}

}  // namespace testing_support
