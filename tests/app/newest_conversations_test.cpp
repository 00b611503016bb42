#include "app/newest_conversations.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/load_conversations.h"
#include "store/conversations_document.h"
#include "store/ingest.h"
#include "support/app_fixture.h"

namespace {

using testing_support::AppFixture;
using util::Json;

class NewestConversations : public AppFixture {
 protected:
  // `count` conversations on each of WhatsApp and Slack, their activity interleaved (WhatsApp's
  // conversation i half a minute after Slack's), each with a few messages.
  void write_store(int count) {
    Json platforms = Json::object();
    for (const auto& [platform, second] : {std::pair{"whatsapp", 30}, std::pair{"slack", 0}}) {
      Json list = Json::array();
      for (int c = 0; c < count; ++c) {
        const std::string at = fmt::format("2024-01-{:02}T{:02}:{:02}:{:02}Z", 1 + c / 1440,
                                           c / 60 % 24, c % 60, second);
        Json messages = Json::array();
        for (int m = 0; m < 5; ++m)
          messages.push_back({{"id", fmt::format("{}-{}-{}", platform, c, m)},
                              {"senderId", "u" + std::to_string(c)},
                              {"text", "a message of some ordinary length, as people write them"},
                              {"timestamp", at}});
        list.push_back({{"conversationId", fmt::format("{}{}", platform, c)},
                        {"lastActivityAt", at},
                        {"messages", std::move(messages)}});
      }
      platforms[platform] = {{"conversations", std::move(list)}};
    }
    auto db = testing_support::open_store();
    auto ingested = local_state::ingest_zomet_json(db, Json{{"platforms", std::move(platforms)}});
    ASSERT_TRUE(ingested) << ingested.error();
  }

  Json whole() { return Json::parse(value("load_conversations").get<std::string>()); }
};

// The conversations of a document, most recently active first, as "platform/id".
std::vector<std::string> newest_first(const Json& document) {
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& [platform, object] : document["platforms"].items())
    for (const Json& c : object["conversations"])
      listed.emplace_back(c["lastActivityAt"].get<std::string>(),
                          platform + "/" + c["conversationId"].get<std::string>());
  std::sort(listed.rbegin(), listed.rend());
  std::vector<std::string> keys;
  for (auto& [at, key] : listed) keys.push_back(std::move(key));
  return keys;
}

// The first screen is the whole document's newest conversations, each object as the whole one
// writes it and in its order, under every platform with its accounts; a small part of the whole.
TEST_F(NewestConversations, the_first_screen_is_the_newest_part_of_the_whole_document) {
  write_store(300);
  const Json part = value("load_newest_conversations");
  const Json all = whole();

  std::vector<std::string> expected = newest_first(all);
  ASSERT_EQ(expected.size(), 600u);
  expected.resize(app::kFirstScreenConversations);
  std::vector<std::string> shown = newest_first(part);
  std::sort(shown.begin(), shown.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected);

  ASSERT_EQ(part["platforms"].size(), all["platforms"].size());
  for (const auto& [platform, object] : all["platforms"].items()) {
    const Json& mine = part["platforms"][platform];
    EXPECT_EQ(mine["accounts"], object["accounts"]) << platform;
    // The whole platform's list with what the first screen leaves out taken away.
    Json kept = Json::array();
    for (const Json& c : object["conversations"])
      if (std::ranges::count(mine["conversations"], c)) kept.push_back(c);
    EXPECT_EQ(mine["conversations"], kept) << platform;
    EXPECT_EQ(mine["conversations"].size(), app::kFirstScreenConversations / 2) << platform;
  }
  EXPECT_TRUE(part["_loadedAt"].is_string());

  const size_t part_bytes = util::dump_compact(part).size();
  const size_t whole_bytes = util::dump_compact(all).size();
  EXPECT_LE(part_bytes * 10, whole_bytes) << part_bytes << " of " << whole_bytes;
}

// Before any document is built, the first screen reads its own conversations alone, and shows
// them as a part cut from the whole would.
TEST_F(NewestConversations, before_any_document_the_first_screen_reads_its_conversations_alone) {
  write_store(300);
  auto db = testing_support::open_store();
  std::vector<local_state::ConversationKey> newest;
  for (const std::string& key : newest_first(whole())) {
    if (newest.size() == static_cast<size_t>(app::kFirstScreenConversations)) break;
    const size_t slash = key.find('/');
    newest.emplace_back(key.substr(0, slash), key.substr(slash + 1));
  }

  local_state::DocumentCache cold;
  auto part = cold.current_or_newest(db, app::kFirstScreenConversations);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->conversations_read, newest.size());
  local_state::DocumentCache warm;
  auto all = warm.current(db);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->conversations_read, 600u);

  Json from_part = app::newest_conversations(*part, newest);
  Json from_whole = app::newest_conversations(*all, newest);
  from_part.erase("_loadedAt");
  from_whole.erase("_loadedAt");
  EXPECT_EQ(from_part, from_whole);
  // Once the whole was built, the first screen is cut from it.
  auto again = warm.current_or_newest(db, app::kFirstScreenConversations);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->layout, all->layout);
}

// A store of fewer conversations than the first screen takes shows them all: the first screen is
// the whole document, its top aside.
TEST_F(NewestConversations, a_small_store_shows_whole_on_the_first_screen) {
  write_store(10);
  const Json part = value("load_newest_conversations");
  EXPECT_EQ(part["platforms"], whole()["platforms"]);
}

// The page holds no document by the first screen: the change it asks for next is the whole
// document, and an empty store answers an empty first screen.
TEST_F(NewestConversations, the_first_screen_leaves_the_page_holding_no_document) {
  EXPECT_TRUE(newest_first(value("load_newest_conversations")).empty());
  write_store(60);
  EXPECT_EQ(value("load_newest_conversations")["platforms"]["slack"]["conversations"].size(), 25u);
  const Json changes = value("load_conversation_changes");
  ASSERT_TRUE(changes.is_string()) << changes.dump().substr(0, 200);
  EXPECT_EQ(Json::parse(changes.get<std::string>())["platforms"], whole()["platforms"]);
}

}  // namespace
