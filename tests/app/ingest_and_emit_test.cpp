#include "app/ingest_and_emit.h"

#include <fstream>

#include "store/conversations_document.h"
#include "support/app_fixture.h"

namespace {

using testing_support::AppFixture;
namespace fs = std::filesystem;

class IngestAndEmit : public AppFixture {
 protected:
  void add_instance(const std::string& profile) {
    fs::create_directories(home.path() / "instances");
    std::ofstream(home.path() / "instances" / (profile + ".json")) << R"({"profileId":")" + profile + R"("})";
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

TEST_F(IngestAndEmit, a_document_that_cannot_be_built_sends_nothing_but_still_pushes_plans) {
  add_instance("p1");
  {
    auto db = testing_support::open_store();
    // A name stored as a blob breaks the strictly typed conversation query.
    testing_support::exec(db, "INSERT INTO conversations (platform, conversation_id, name) "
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
