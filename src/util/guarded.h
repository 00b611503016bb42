// Shared state behind a mutex that remembers a holder leaving by an exception.
//
// A holder that unwinds out of its guard poisons the value: every later lock() answers
// "Lock error: " and the cause instead of a guard, so callers can skip or report the step
// that needed it, exactly like an ordinary lock failure.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "util/result.h"

namespace util {

inline constexpr const char* kPoisonedLockError =
    "Lock error: poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the mutex is free; a poisoned value answers the error and releases it at once.
  Result<Guard> lock() {
    Guard guard(this);
    if (poisoned_) return fail(kPoisonedLockError);
    return guard;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace util
