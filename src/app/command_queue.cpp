/*
 * Hands each call to one of two lanes and answers it from that lane's thread. Destroying a lane
 * waits until its queue has drained, so the application and the dispatcher must outlive the queue.
 */
#include "app/command_queue.h"

namespace app {

CommandQueue::CommandQueue(Application& application, const Dispatcher& dispatcher)
    : commands_(application, dispatcher), reloads_(application, dispatcher) {}

void CommandQueue::submit(platform::CommandCall call, std::function<void(CommandAnswer)> answer) {
  Lane& lane = call.name == "load_conversations" ? reloads_ : commands_;
  lane.submit({std::move(call), std::move(answer)});
}

// thread_ is declared last, so the mutex, the queue and the flag exist before work() first touches
// them.
CommandQueue::Lane::Lane(Application& application, const Dispatcher& dispatcher)
    : application_(application), dispatcher_(dispatcher), thread_([this] { work(); }) {}

CommandQueue::Lane::~Lane() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

void CommandQueue::Lane::submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void CommandQueue::Lane::work() {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Empty here means stopping_ is set, as the wait ends for nothing else; jobs still queued
      // are run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto busy = application_.mark_busy("the command " + job.call.name);
    auto answer = dispatcher_.dispatch(application_, job.call.name, job.call.args);
    if (!answer) answer = error_answer(Dispatcher::unknown_command(job.call.name));
    if (job.answer) job.answer(std::move(*answer));
  }
}

}  // namespace app
