// Runs command calls on threads of their own, so a command that waits on an outside program never
// holds the window's main loop. Commands run one at a time, in the order they arrive; the reload
// of the conversations document (load_conversations, which uses a store connection of its own
// and no shared state) runs beside them on a second thread, in order with its own kind, so a
// build that takes seconds on a large store never holds the user's own commands.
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
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Queues the call; `answer` runs on the thread that ran it with the dispatcher's answer, or the
  // unknown-command error.
  void submit(platform::CommandCall call, std::function<void(CommandAnswer)> answer);

 private:
  struct Job {
    platform::CommandCall call;
    std::function<void(CommandAnswer)> answer;
  };

  // One thread that runs its calls one at a time, in the order they arrive, until it is
  // destroyed; the calls queued by then still run.
  class Lane {
   public:
    Lane(Application& application, const Dispatcher& dispatcher);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    void submit(Job job);

   private:
    void work();

    Application& application_;
    const Dispatcher& dispatcher_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
  };

  Lane commands_;
  Lane reloads_;
};

}  // namespace app
