// The one way to reach the main loop: a task posted from any thread waits on the default main
// context and runs on the thread that iterates it (the main thread, in gtk_main), never on the
// posting thread, whether the loop runs yet or not.
#pragma once

#include <functional>

namespace platform {

// Queues `task` on the default main context as an idle source; tasks run one at a time, in the
// order they were posted. An exception a task throws is logged. Safe from any thread.
void post_to_main_loop(std::function<void()> task);

}  // namespace platform
