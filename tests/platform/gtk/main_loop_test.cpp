// The window's way to its main loop, on GLib's default context as the GTK shell uses it: tasks
// posted from other threads, before and while the loop runs, run on the loop's thread, in order.
#include "platform/gtk/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(MainLoop,
     tasks_posted_from_other_threads_run_on_the_loop_thread_in_order_before_and_after_it_starts) {
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> ran;
  auto task = [&](int number) {
    return [&, number] {
      std::lock_guard<std::mutex> lock(mutex);
      ran.emplace_back(number, std::this_thread::get_id());
    };
  };
  constexpr int kEach = 50;

  // Before the loop runs: nothing iterates the context yet, so nothing may run.
  std::thread([&] {
    for (int i = 0; i < kEach; ++i) platform::post_to_main_loop(task(i));
  }).join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(ran.empty()) << "a task ran before the loop, on the posting thread";
  }

  // While it runs: a thread started from the loop posts more, then ends the loop.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread poster;
  platform::post_to_main_loop([&] {
    poster = std::thread([&] {
      for (int i = kEach; i < 2 * kEach; ++i) platform::post_to_main_loop(task(i));
      platform::post_to_main_loop([loop] { g_main_loop_quit(loop); });
    });
  });
  g_main_loop_run(loop);
  poster.join();
  g_main_loop_unref(loop);

  ASSERT_EQ(ran.size(), static_cast<size_t>(2 * kEach));
  for (int i = 0; i < 2 * kEach; ++i) {
    EXPECT_EQ(ran[static_cast<size_t>(i)].first, i);
    EXPECT_EQ(ran[static_cast<size_t>(i)].second, loop_thread) << "task " << i;
  }
}

}  // namespace
