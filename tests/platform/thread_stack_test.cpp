/*
 * Checks platform::run_on_thread_with_stack from both sides: the work records its stack size and
 * thread id for the caller to compare, and its exception or a refused size must come back to the
 * caller.
 */
#include "platform/thread_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace {

constexpr std::size_t kEightMiB = 8 * 1024 * 1024;

// The work runs on a thread of its own whose stack has the size asked for, and the call returns
// once it has ended.
TEST(ThreadWithStack, the_work_runs_to_its_end_on_a_thread_with_the_stack_asked_for) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  auto ran = platform::run_on_thread_with_stack(kEightMiB, [&] {
    pthread_attr_t attributes;
    // A failed assertion here leaves only the lambda; the size then stays 0 and the id empty, so
    // the checks after the call fail too.
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
    ran_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(stack, kEightMiB);
  // A default id stands for no thread, so a difference shows that the work ran.
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ThreadWithStack, what_the_work_throws_reaches_the_caller_and_a_refused_stack_runs_nothing) {
  try {
    (void)platform::run_on_thread_with_stack(kEightMiB,
                                             [] { throw std::runtime_error("no configuration"); });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no configuration");
  }
  bool ran = false;
  // One byte is below the smallest stack pthreads accept.
  auto refused = platform::run_on_thread_with_stack(1, [&ran] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid argument");
  EXPECT_FALSE(ran);
}

}  // namespace
