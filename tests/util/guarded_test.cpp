/*
 * Checks when a Guarded value becomes poisoned: an exception that leaves while the guard is held
 * makes later locks fail, while one caught inside, or already in flight when the lock was taken,
 * does not. It also checks mutual exclusion between threads.
 */
#include "util/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

TEST(Guarded, holder_leaving_by_exception_poisons_every_later_lock) {
  util::Guarded<int> value(1);
  try {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Tried twice, since a refused lock must not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = value.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Lock error: poisoned lock: another task failed inside");
  }
}

TEST(Guarded, ordinary_release_and_an_exception_caught_inside_leave_it_usable) {
  util::Guarded<int> value(0);
  {
    auto guard = value.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
    **guard = 5;
  }
  auto again = value.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 5);
}

TEST(Guarded, lock_taken_during_unwinding_of_an_outer_exception_is_not_blamed) {
  util::Guarded<int> value(0);
  struct Unwinder {
    util::Guarded<int>& value;
    ~Unwinder() {
      auto guard = value.lock();  // taken and released while an exception is in flight
      if (guard) **guard = 7;
    }
  };
  try {
    Unwinder unwinder{value};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 7);
}

TEST(Guarded, excludes_other_threads_while_held) {
  util::Guarded<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The temporary guard lasts to the end of the statement, so each read and write-back is one
      // locked step, and 4 threads of 10000 increments give 40000.
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**counter.lock(), 40000);
}

}  // namespace
