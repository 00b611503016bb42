// Runs command calls one at a time, in the order they arrive, on a thread of their own, so a
// command that waits on an outside program never holds the window's main loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/dispatcher.h"

namespace app {

class CommandQueue {
 public:
  CommandQueue(Application& application, const Dispatcher& dispatcher);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Queues the call; `answer` runs on the command thread with the dispatcher's answer, or the
  // unknown-command error.
  void submit(platform::CommandCall call, std::function<void(CommandAnswer)> answer);

 private:
  struct Job {
    platform::CommandCall call;
    std::function<void(CommandAnswer)> answer;
  };
  void work();

  Application& application_;
  const Dispatcher& dispatcher_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace app
