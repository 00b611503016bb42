#include "app/command_queue.h"

namespace app {

CommandQueue::CommandQueue(Application& application, const Dispatcher& dispatcher)
    : application_(application), dispatcher_(dispatcher), thread_([this] { work(); }) {}

CommandQueue::~CommandQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

void CommandQueue::submit(platform::CommandCall call, std::function<void(CommandAnswer)> answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({std::move(call), std::move(answer)});
  }
  ready_.notify_one();
}

void CommandQueue::work() {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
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
