// The running desktop application: its shell and the shared state registered with it. Commands
// and background threads reach the state through here, looked up by type.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/shell.h"
#include "store/open.h"

namespace app {

class Application {
 public:
  explicit Application(platform::Shell& shell) : shell_(shell) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Background work ends with the application: its tokens are stopped, then each is waited for.
  ~Application() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.request_stop();
  }

  platform::Shell& shell() { return shell_; }

  // The store files this process has opened, which every opening of the store is given: one
  // gone from its path is then not made anew.
  local_state::Openings& store_openings() { return store_openings_; }

  // Runs `work` on a thread of its own for the life of the application. The work watches the
  // token, which is stopped when the application ends, and returns soon after.
  void run_in_background(std::function<void(std::stop_token)> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(std::move(work));
  }

  // Marks work under way that the application's end waits for (a send, a command), named for
  // the log line that says what a quit waits for; the mark lasts as long as the returned value.
  [[nodiscard]] std::shared_ptr<void> mark_busy(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_busy_++;
    busy_.emplace(id, std::move(what));
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_.erase(id);
    });
  }
  // The work marked busy now, oldest first.
  std::vector<std::string> busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [id, what] : busy_) names.push_back(what);
    return names;
  }

  // Registers the one value of type T; a second registration of the same type is ignored.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
  }

  // The registered value of type T, or null before it is registered.
  template <class T>
  T* state() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  platform::Shell& shell_;
  local_state::Openings store_openings_;
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::jthread> threads_;
  std::map<uint64_t, std::string> busy_;
  uint64_t next_busy_ = 0;
};

// Waits `duration` unless `stop` is requested first; true when the whole time passed. Any
// duration is safe, however long: the wait goes in steps that cannot overflow the clock.
inline bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> lock(mutex);
  constexpr std::chrono::milliseconds kStep = std::chrono::hours(24);
  while (duration.count() > 0) {
    auto step = std::min(duration, kStep);
    woken.wait_for(lock, stop, step, [] { return false; });
    if (stop.stop_requested()) return false;
    duration -= step;
  }
  return !stop.stop_requested();
}

// `count` units of `unit` each, saturated at the longest wait rather than wrapping; none for a
// unit that is not positive.
inline std::chrono::milliseconds units_of_wait(uint64_t count, std::chrono::milliseconds unit) {
  const auto longest = std::chrono::milliseconds::max();
  if (unit.count() <= 0) return std::chrono::milliseconds(0);
  if (count > static_cast<uint64_t>(longest.count() / unit.count())) return longest;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(count) *
                                   unit.count());
}

}  // namespace app
