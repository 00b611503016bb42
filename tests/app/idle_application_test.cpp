// An application with nothing to do sleeps: its threads wake for their timers and for the
// changes they watch, never to look whether something happened.
//
// A thread that sleeps and wakes again makes one voluntary context switch; the kernel counts them
// per thread in /proc/self/task/<tid>/status. The window counted starts as a change signal is
// written and ends when the watcher's pass for it reaches the page, so it lasts at least the
// watcher's quiet period and proves that the watching threads were alive all through it: a
// thread that had ended or hung would count no wake either, and the pass would never come.
#include <chrono>
#include <fstream>

#include "support/app_fixture.h"
#include "support/thread_wakes.h"

namespace {

using namespace std::chrono_literals;
using testing_support::voluntary_switches;

class IdleApplication : public testing_support::AppFixture {
 protected:
  IdleApplication() { options.watcher.quiet = kQuiet; }
  static constexpr auto kQuiet = 3s;
};

TEST_F(IdleApplication, no_thread_wakes_more_than_once_a_second) {
  const auto before = voluntary_switches();
  const auto started = std::chrono::steady_clock::now();
  std::ofstream(home.path() / "events" / "data-changed") << "now";
  auto events = shell.events_after(0, 60s);
  const auto window = std::chrono::steady_clock::now() - started;
  const auto after = voluntary_switches();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].name, "conversations-updated");
  ASSERT_GE(window, kQuiet);

  // Once a second, and the few wakes of the signal itself: its watch reads the events of the
  // write, and the watcher takes the signal, waits out its quiet period and runs its pass.
  constexpr long kForTheSignal = 6;
  const long allowed =
      std::chrono::duration_cast<std::chrono::seconds>(window).count() + 1 + kForTheSignal;
  for (const auto& [tid, count] : after) {
    auto was = before.find(tid);
    const long woke = count - (was == before.end() ? 0 : was->second);
    EXPECT_LE(woke, allowed)
        << "thread " << tid << " woke " << woke << " times in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(window).count() << " ms";
  }
}

}  // namespace
