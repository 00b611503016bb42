// The People view's commands as the interface calls them on a large store: the merge box reads
// on a connection of its own, so store commands around it never wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fixtures/large_store.h"
#include "support/app_fixture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

class PeopleOnLargeStore : public testing_support::AppFixture {
 protected:
  PeopleOnLargeStore() { fixtures::install_large_store(home.path()); }
};

TEST_F(PeopleOnLargeStore, the_merge_box_answers_while_the_store_connection_is_held) {
  auto* state = application.state<AppState>();
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    auto held = state->db.lock();
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto answer = std::async(std::launch::async, [&] { return call("list_merge_suggestions"); });
  const auto waited = answer.wait_for(30s);
  release.set_value();
  holder.join();
  ASSERT_EQ(waited, std::future_status::ready);
  auto answered = answer.get();
  ASSERT_TRUE(answered && answered->ok) << (answered ? answered->json : "unknown");
  EXPECT_FALSE(util::Json::parse(answered->json)["suggestions"].empty());
}

TEST_F(PeopleOnLargeStore, a_status_change_during_the_merge_box_answers_promptly) {
  auto suggestions = std::async(std::launch::async, [&] { return call("list_merge_suggestions"); });
  const auto start = std::chrono::steady_clock::now();
  value("set_conversation_status",
        {{"platform", "slack"}, {"conversationId", "D2"}, {"status", "done"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto answered = suggestions.get();
  ASSERT_TRUE(answered && answered->ok) << (answered ? answered->json : "unknown");
}

}  // namespace
}  // namespace app
