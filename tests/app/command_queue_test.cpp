// The page's commands through the queue that runs them, on a store the size of a long-used one:
// a reload of the conversations document, which takes a while there, does not hold the commands
// called after it.
#include "app/command_queue.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/large_store.h"
#include "support/app_fixture.h"

namespace {

using namespace std::chrono_literals;

class CommandQueueLargeStore : public testing_support::AppFixture {
 protected:
  CommandQueueLargeStore() { fixtures::install_large_store(home.path()); }

  // Submits the call; its name (and " failed" for an error) joins `answered` when it is answered.
  void submit(app::CommandQueue& queue, const std::string& name,
              util::Json args = util::Json::object()) {
    queue.submit({name, std::move(args)}, [this, name](app::CommandAnswer answer) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_.push_back(answer.ok ? name : name + " failed");
      }
      changed_.notify_all();
    });
  }
  // The names answered once `count` calls are, in the order of their answers.
  std::vector<std::string> answered(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return answered_.size() >= count; });
    return answered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> answered_;
};

TEST_F(CommandQueueLargeStore, a_command_called_while_the_document_reloads_is_answered_first) {
  app::CommandQueue queue(application, dispatcher);
  submit(queue, "load_conversations");
  // The Inbox's poll of proposed actions, and a setting, as the page calls them meanwhile.
  submit(queue, "list_actions", {{"status", "proposed"}, {"limit", 50}});
  submit(queue, "get_setting", {{"key", "draft_tone"}});
  EXPECT_EQ(answered(3),
            (std::vector<std::string>{"list_actions", "get_setting", "load_conversations"}));
}

}  // namespace
