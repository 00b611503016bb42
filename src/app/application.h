// The running desktop application: its shell and the shared state registered with it. Commands
// and background threads reach the state through here, looked up by type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "platform/shell.h"

namespace app {

class Application {
 public:
  explicit Application(platform::Shell& shell) : shell_(shell) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  platform::Shell& shell() { return shell_; }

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
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace app
