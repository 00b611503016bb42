// A native messaging host commits to the store between the application's own writes, as it does
// every second while a browser streams. Its commit costs the application what it wrote: the
// host's ingest leaves the upkeep passes quiet in the file, so the application's next ingest
// takes its scoped repair, and the application's document reads again only the host's
// conversation.
#include <gtest/gtest.h>

#include <string>

#include "store/conversations_document.h"
#include "store/identity.h"
#include "store/ingest.h"
#include "store/open.h"
#include "store/upkeep.h"
#include "support/temp_home.h"
#include "support/test_extension.h"

namespace {

using local_state::Upkeep;
using testing_support::TempHome;
using testing_support::TestExtension;
using util::Json;

// Whether a pass would be skipped now: the probe runs only when it is not, and then answers that
// it did not reach its end, which records nothing.
bool quiet(local_state::Connection& db, Upkeep which) {
  bool ran = false;
  (void)local_state::run_upkeep(db, which, [&] {
    ran = true;
    return false;
  });
  return !ran;
}

Json slack_conversation(const std::string& id, const std::string& sender, const std::string& at) {
  return {{"conversationId", id},
          {"lastActivityAt", at},
          {"participants", Json::array({{{"id", sender}, {"name", "Person " + sender}}})},
          {"messages", Json::array({{{"id", id + "-m"},
                                     {"senderId", sender},
                                     {"senderName", "Person " + sender},
                                     {"text", "hello"},
                                     {"timestamp", at}}})}};
}

TEST(HostCommit, leaves_the_passes_quiet_and_costs_the_document_its_own_conversation) {
  TempHome home;
  auto db = testing_support::open_store();
  Json history = Json::array();
  for (int i = 0; i < 20; ++i)
    history.push_back(slack_conversation("C" + std::to_string(i), "U" + std::to_string(i),
                                         "2024-05-01T10:" + std::to_string(10 + i) + ":00Z"));
  ASSERT_TRUE(local_state::ingest_zomet_json(
      db, Json{{"platforms", {{"slack", {{"conversations", history}}}}}}));
  ASSERT_TRUE(local_state::repair_opaque_person_names(db));
  ASSERT_TRUE(local_state::repair_people_names_from_messages(db));
  local_state::DocumentCache cache;
  auto first = cache.current(db);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->conversations_read, 20u);

  // The real host, fed one conversation with a new sender by a browser.
  TestExtension extension;
  extension.send({{"type", "data"},
                  {"platforms",
                   {{"slack",
                     {{"conversations", Json::array({slack_conversation(
                                            "C3", "U99", "2024-05-02T00:00:00Z")})}}}}}});
  auto ack = extension.receive(std::chrono::seconds(20));
  ASSERT_TRUE(ack);
  ASSERT_EQ((*ack)["type"], "ack") << *ack;

  for (Upkeep which :
       {Upkeep::connection_ids, Upkeep::participants, Upkeep::opaque_names, Upkeep::sender_names})
    EXPECT_TRUE(quiet(db, which)) << "pass " << static_cast<int>(which)
                                  << " runs in full after the host's commit";
  auto second = cache.current(db);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->conversations_read, 1u);
  auto fresh = local_state::db_zomet_data_json(db);
  ASSERT_TRUE(fresh);
  auto without_time = [](const std::string& text) {
    Json value = Json::parse(text);
    value.erase("_loadedAt");
    return value;
  };
  EXPECT_EQ(without_time(*second->text()), without_time(*fresh));
  EXPECT_EQ(
      testing_support::scalar(db, "SELECT display_name FROM person_handles WHERE id = 'slack:U99'"),
      "Person U99")
      << "the host's scoped repair named the new sender";
}

}  // namespace
