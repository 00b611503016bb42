/*
 * Checks a set of keys whose first(key) answers true on the first sight of a key and false after
 * that, until forget_all empties it. One test walks a fixed order of calls on one thread; the
 * other has eight threads ask for the same 200 keys.
 */
#include "util/log_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

using util::log::OnceByKey;

TEST(OnceByKey, each_key_is_told_once_until_all_are_forgotten) {
  OnceByKey told;
  struct Step {
    const char* key;
    bool first;
  } steps[] = {{"a", true}, {"a", false}, {"b", true}, {"a", false}, {"", true}, {"", false}};
  for (const Step& step : steps) EXPECT_EQ(told.first(step.key), step.first) << step.key;
  told.forget_all();
  EXPECT_TRUE(told.first("a"));
  EXPECT_TRUE(told.first("b"));
  EXPECT_FALSE(told.first("a"));
}

// Threads that meet the same keys at the same moment tell each of them once in all.
TEST(OnceByKey, threads_racing_for_a_key_tell_it_once) {
  OnceByKey told;
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  std::atomic<int> firsts{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The barrier holds each thread until all eight have arrived, so that thread start-up time
      // does not spread them out.
      start.arrive_and_wait();
      for (int k = 0; k < kKeys; ++k)
        if (told.first("key " + std::to_string(k))) ++firsts;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(firsts.load(), kKeys);
}

}  // namespace
