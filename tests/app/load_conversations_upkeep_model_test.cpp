// load_conversations skips an upkeep pass (a backfill or a name repair) when nothing was committed
// since it last ran quietly. On random stores, with outside programs writing between the loads and
// our own ingest now and then, every load must give the same document and leave the same rows as
// a twin store on which every pass runs at every load.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/load_conversations.h"
#include "fixtures/store_openings.h"
#include "store/conversations_document.h"
#include "store/identity.h"
#include "store/ingest.h"
#include "store/open.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;

// Small value sets, so writes collide: conversations replaced, names that are only numbers or
// equal to a sender's id, senders of handles that exist or not, accounts with and without a
// connection.
struct Values {
  std::vector<std::string> conversations = {"c0", "c1", "c2", "c3"};
  std::vector<std::string> accounts = {"'a0'", "'a1'", "NULL"};
  std::vector<std::string> participant_lists = {
      R"('[{"id":"u1","name":"Ann"},{"id":"u2"}]')",
      R"('[{"username":"u3"}]')",
      "'not json'",
      "NULL",
      "'[]'",
      R"('[{"id":"u2","name":"12345"},{"email":" U4@Example.com "}]')"};
  std::vector<std::string> senders = {"u1", "u2", "u3", "u4@example.com"};
  std::vector<std::string> names = {"'Ann'", "''",   "'12345'", "' '",
                                    "'Bo'",  "NULL", "'u1'",    "'x@lid'"};
  std::vector<std::string> people = {"P0", "P1", "P2", "person:x"};
};

std::string pick(std::mt19937& random, const std::vector<std::string>& from) {
  return from[random() % from.size()];
}

// One write by a program that is not Zomet, as SQL for a plain connection.
std::string outside_write(std::mt19937& random, int serial) {
  const Values v;
  const std::string n = std::to_string(serial);
  switch (random() % 8) {
    case 0:
      return "INSERT OR REPLACE INTO conversations (platform, conversation_id, account_id, "
             "participants_json, "
             "last_activity_at) VALUES ('slack', '" +
             pick(random, v.conversations) + "', " + pick(random, v.accounts) + ", " +
             pick(random, v.participant_lists) + ", '2024-01-0" + std::to_string(1 + random() % 9) +
             "')";
    case 1:
      return "DELETE FROM conversation_participants WHERE conversation_id = '" +
             pick(random, v.conversations) + "'";
    case 2:
      return "INSERT OR IGNORE INTO connections (id, platform, created_at) VALUES ('conn_" + n +
             "', 'slack', '2024-01-01 00:00:00'); "
             "INSERT OR IGNORE INTO connection_sources (connection_id, chrome_profile_id, "
             "account_id) VALUES ('conn_" +
             n + "', 'p" + n + "', " + pick(random, v.accounts) + ")";
    case 3:
      return "INSERT OR REPLACE INTO messages (platform, conversation_id, message_id, account_id, "
             "sender_id, "
             "sender_name, text, timestamp) VALUES ('slack', '" +
             pick(random, v.conversations) + "', 'm" + std::to_string(random() % 6) + "', " +
             pick(random, v.accounts) + ", '" + pick(random, v.senders) + "', " +
             pick(random, v.names) + ", 'hello " + n + "', '2024-01-01T00:00:0" +
             std::to_string(random() % 10) + "Z')";
    case 4:
      return "INSERT OR REPLACE INTO people (id, display_name, contact_record_id) VALUES ('" +
             pick(random, v.people) + "', " + pick(random, v.names) + ", " +
             (random() % 4 == 0 ? "7" : "NULL") + ")";
    case 5: {
      const std::string sender = pick(random, v.senders);
      return "INSERT OR REPLACE INTO person_handles (id, person_id, platform, platform_user_id, "
             "display_name) "
             "VALUES ('slack:" +
             sender + "', '" + pick(random, v.people) + "', 'slack', '" + pick(random, v.senders) +
             "', " + pick(random, v.names) + ")";
    }
    case 6:
      return "UPDATE messages SET connection_id = NULL WHERE message_id = 'm" +
             std::to_string(random() % 6) + "'";
    default:
      return "UPDATE people SET display_name = " + pick(random, v.names) + " WHERE id = '" +
             pick(random, v.people) + "'";
  }
}

// A snapshot as the browser extension's host would ingest it.
util::Json snapshot(std::mt19937& random) {
  const Values v;
  const std::string conversation = pick(random, v.conversations);
  const std::string sender = pick(random, v.senders);
  return util::Json{
      {"platforms",
       {{"slack",
         {{"conversations",
           {{{"conversationId", conversation},
             {"participants", {{{"id", sender}, {"name", random() % 2 ? "Cy" : "777"}}}},
             {"messages",
              {{{"id", "s" + std::to_string(random() % 4)},
                {"senderId", sender},
                {"senderName", random() % 2 ? "Cy" : "  "},
                {"text", "ours"},
                {"timestamp", "2024-02-01T00:00:00Z"}}}}}}}}}}}};
}

void write_outside(const std::filesystem::path& path, const std::string& sql) {
  auto db = util::sqlite::Database::open(path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error();
  (void)db->set_busy_timeout(5'000);
  ASSERT_TRUE(db->exec(sql)) << sql;
}

// The passes of an opening. Callers run them inside a transaction, where none is ever skipped.
void opening_passes(local_state::Connection& db) {
  local_state::backfill_conversation_connection_ids(db);
  EXPECT_TRUE(local_state::backfill_conversation_participants(db));
  EXPECT_TRUE(local_state::repair_opaque_person_names(db));
}

// Every pass of an opening and then of a load.
std::string load_running_every_pass(local_state::Connection& db) {
  exec(db, "BEGIN");
  opening_passes(db);
  (void)local_state::repair_opaque_person_names(db);
  (void)local_state::repair_people_names_from_messages(db);
  exec(db, "COMMIT");
  return *local_state::db_zomet_data_json(db);
}

std::string without_load_time(const std::string& document) {
  util::Json value = util::Json::parse(document);
  value.erase("_loadedAt");
  return util::dump_compact(value);
}

// What the passes write, without the row stamps.
std::string upkept_rows(local_state::Connection& db) {
  return scalar(db,
                "SELECT group_concat(x, char(10)) FROM ("
                "SELECT 'p ' || id || '=' || ifnull(display_name, 'NULL') AS x FROM people "
                "UNION ALL SELECT 'h ' || id || '>' || person_id || '=' || ifnull(display_name, "
                "'NULL') FROM person_handles "
                "UNION ALL SELECT 'cp ' || conversation_id || '/' || handle_id FROM "
                "conversation_participants "
                "UNION ALL SELECT 'c ' || conversation_id || '@' || ifnull(connection_id, 'NULL') "
                "FROM conversations "
                "UNION ALL SELECT 'm ' || conversation_id || '/' || message_id || '@' || "
                "ifnull(connection_id, 'NULL') "
                "FROM messages ORDER BY 1)");
}

TEST(LoadConversationsUpkeepModel, skipped_passes_leave_what_running_every_pass_leaves) {
  std::mt19937 random(20261216);
  testing_support::TempHome model_home;
  auto model = open_store();
  testing_support::TempHome home;  // load_conversations opens this one
  { auto created = open_store(); }
  auto store = open_store();

  app::ConversationsFeed feed(fixtures::process_openings());
  int serial = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // About a third of the loads follow no write at all, so their passes are skipped.
    const int writes = random() % 3 == 0 ? 0 : 1 + random() % 3;
    for (int w = 0; w < writes; ++w) {
      const std::string sql = outside_write(random, ++serial);
      write_outside(home.db_path(), sql);
      write_outside(model_home.db_path(), sql);
    }
    if (random() % 8 == 0) {
      const util::Json document = snapshot(random);
      auto ours = local_state::init(fixtures::process_openings());
      ASSERT_TRUE(ours) << ours.error();
      ASSERT_TRUE(local_state::ingest_zomet_json(*ours, document));
      exec(model, "BEGIN");
      opening_passes(model);
      ASSERT_TRUE(local_state::ingest_zomet_json(model, document));
      exec(model, "COMMIT");
    }

    auto loaded = app::load_conversations(feed);
    ASSERT_TRUE(loaded) << loaded.error();
    const std::string expected = load_running_every_pass(model);
    ASSERT_EQ(without_load_time(loaded->get<std::string>()), without_load_time(expected));
    ASSERT_EQ(upkept_rows(store), upkept_rows(model));
  }
}

}  // namespace
