// The waits a background loop asked for, told through its on_interval hook, for tests that check
// an interval without timing it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace testing_support {

class RecordedWaits {
 public:
  // The hook to put in the loop's options; it may outlive this object.
  std::function<void(std::chrono::milliseconds)> hook() const {
    return [state = state_](std::chrono::milliseconds wait) {
      {
        std::lock_guard lock(state->mutex);
        state->waits.push_back(wait);
      }
      state->added.notify_all();
    };
  }
  // The waits so far, once there are at least `count` or `timeout` has passed.
  std::vector<std::chrono::milliseconds> wait_for(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    state_->added.wait_for(lock, timeout, [&] { return state_->waits.size() >= count; });
    return state_->waits;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::chrono::milliseconds> waits;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support
