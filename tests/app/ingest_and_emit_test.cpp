#include "app/ingest_and_emit.h"

#include <fstream>

#include <fmt/format.h>

#include "store/conversations_document.h"
#include "store/ingest.h"
#include "support/app_fixture.h"

namespace {

using testing_support::AppFixture;
namespace fs = std::filesystem;

class IngestAndEmit : public AppFixture {
 protected:
  void add_instance(const std::string& profile) {
    fs::create_directories(home.path() / "instances");
    std::ofstream(home.path() / "instances" / (profile + ".json"))
        << R"({"profileId":")" + profile + R"("})";
  }
};

TEST_F(IngestAndEmit, emits_the_document_as_a_json_string_and_pushes_plans) {
  add_instance("p1");
  fs::create_directories(home.path() / "inbox");
  std::ofstream(home.path() / "inbox" / "zomet-p1.json")
      << R"({"platforms":{"slack":{"conversations":[{"conversationId":"c1","messages":[]}]}}})";
  app::ingest_and_emit(application);
  auto events = shell.events_after(0, std::chrono::milliseconds(0));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "conversations-updated");
  ASSERT_TRUE(events[0].payload.is_string());
  auto document = util::Json::parse(events[0].payload.get<std::string>());
  EXPECT_TRUE(document.contains("platforms"));
  EXPECT_TRUE(fs::exists(home.path() / "outbox" / "plan-p1.json"));
  EXPECT_FALSE(fs::exists(home.path() / "inbox" / "zomet-p1.json"));
}

// A store of 200 WhatsApp conversations of 20 messages each, written as another program would.
void write_history(int conversations, const std::string& text) {
  util::Json list = util::Json::array();
  for (int c = 0; c < conversations; ++c) {
    util::Json messages = util::Json::array();
    for (int m = 0; m < 20; ++m)
      messages.push_back(
          {{"id", "m" + std::to_string(c) + "-" + std::to_string(m)},
           {"senderId", "1555000" + std::to_string(c)},
           {"text", text + " " + std::to_string(m)},
           {"timestamp", fmt::format("2024-01-01T{:02}:{:02}:00Z", c / 60, c % 60)}});
    list.push_back({{"conversationId", "w" + std::to_string(c)},
                    {"lastActivityAt", fmt::format("2024-01-01T{:02}:{:02}:00Z", c / 60, c % 60)},
                    {"messages", std::move(messages)}});
  }
  auto db = testing_support::open_store();
  auto ingested = local_state::ingest_zomet_json(
      db, util::Json{{"platforms", {{"whatsapp", {{"conversations", std::move(list)}}}}}});
  ASSERT_TRUE(ingested) << ingested.error();
}

// Another program's commit of one new message to one conversation, which moves it to the top.
void write_one_message(const std::string& conversation) {
  auto db = testing_support::open_store();
  auto ingested = local_state::ingest_zomet_json(
      db,
      util::Json::parse(
          R"({"platforms":{"whatsapp":{"conversations":[{"conversationId":")" + conversation +
          R"(","lastActivityAt":"2025-01-01T00:00:00Z","messages":[{"id":"new","senderId":"1","text":"hi",)"
          R"("timestamp":"2025-01-01T00:00:00Z"}]}]}}})"));
  ASSERT_TRUE(ingested) << ingested.error();
}

// Once the page holds a document, a change reaches it as the change alone: for one message the
// conversation it went to and the list of ids, a small part of the document, from which the page
// makes the document a full load gives.
TEST_F(IngestAndEmit, after_the_first_document_one_message_sends_its_conversation_alone) {
  write_history(200, "a message of some ordinary length, as people write them");
  app::ingest_and_emit(application);
  auto first = shell.events_after(0, std::chrono::milliseconds(0));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].name, "conversations-updated");
  const size_t document_bytes = first[0].payload.get<std::string>().size();

  write_one_message("w17");
  app::ingest_and_emit(application);
  auto second = shell.events_after(1, std::chrono::milliseconds(0));
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(second[0].name, "conversations-changed");
  const util::Json& change = second[0].payload;
  EXPECT_LE(util::dump_compact(change).size() * 10, document_bytes)
      << "the change is more than a tenth of the document";
  ASSERT_EQ(change["conversations"].size(), 1u);
  EXPECT_EQ(change["removed"], util::Json::array());

  // What the page makes of it is the document as a full load gives it now.
  auto full = util::Json::parse(value("load_conversations").get<std::string>());
  const util::Json& listed = full["platforms"]["whatsapp"]["conversations"];
  ASSERT_EQ(listed[0]["conversationId"], "w17");
  EXPECT_EQ(change["conversations"][0], listed[0]);
  std::vector<std::string> ids;
  for (const util::Json& c : listed) ids.push_back(c["conversationId"].get<std::string>());
  EXPECT_EQ(change["platforms"]["whatsapp"]["conversationIds"], util::Json(ids));
  EXPECT_EQ(change["platforms"]["whatsapp"]["accounts"], full["platforms"]["whatsapp"]["accounts"]);

  // The page got that document by its own request, so nothing more goes out for it.
  app::ingest_and_emit(application);
  EXPECT_TRUE(shell.events_after(2, std::chrono::milliseconds(0)).empty());
}

// The page's request for what changed: the whole document while it holds none, then the change
// from the one it holds, and null when nothing changed.
TEST_F(IngestAndEmit, the_page_asks_for_what_changed) {
  write_history(3, "text");
  util::Json whole = value("load_conversation_changes");
  ASSERT_TRUE(whole.is_string());
  EXPECT_TRUE(util::Json::parse(whole.get<std::string>()).contains("platforms"));
  EXPECT_TRUE(value("load_conversation_changes").is_null());

  write_one_message("w1");
  {
    auto db = testing_support::open_store();
    testing_support::exec(db,
                          "DELETE FROM messages WHERE conversation_id = 'w2';"
                          "DELETE FROM conversations WHERE conversation_id = 'w2'");
  }
  util::Json change = value("load_conversation_changes");
  ASSERT_TRUE(change.is_object()) << change;
  ASSERT_EQ(change["conversations"].size(), 1u);
  EXPECT_EQ(change["conversations"][0]["conversationId"], "w1");
  EXPECT_EQ(change["removed"],
            util::Json::parse(R"([{"conversationId":"w2","platform":"whatsapp"}])"));
  EXPECT_EQ(change["platforms"]["whatsapp"]["conversationIds"],
            util::Json::parse(R"(["w1","w0"])"));
}

TEST_F(IngestAndEmit, a_document_that_cannot_be_built_sends_nothing_but_still_pushes_plans) {
  add_instance("p1");
  {
    auto db = testing_support::open_store();
    // A name stored as a blob breaks the strictly typed conversation query.
    testing_support::exec(db,
                          "INSERT INTO conversations (platform, conversation_id, name) "
                          "VALUES ('slack', 'c1', x'00')");
    ASSERT_FALSE(local_state::db_zomet_data_json(db));
  }
  app::ingest_and_emit(application);
  EXPECT_TRUE(shell.events_after(0, std::chrono::milliseconds(0)).empty());
  EXPECT_TRUE(fs::exists(home.path() / "outbox" / "plan-p1.json"));
}

TEST(IngestAndEmitStore, a_store_that_cannot_be_opened_sends_nothing_and_writes_no_plan) {
  testing_support::TempHome home;
  std::ofstream(home.path() / "data") << "not a folder";
  fs::create_directories(home.path() / "instances");
  std::ofstream(home.path() / "instances" / "p1.json") << R"({"profileId":"p1"})";
  platform::HeadlessShell shell;
  app::Application application(shell);
  app::ingest_and_emit(application);
  EXPECT_TRUE(shell.events_after(0, std::chrono::milliseconds(0)).empty());
  EXPECT_FALSE(fs::exists(home.path() / "outbox"));
}

}  // namespace
