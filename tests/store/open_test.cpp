/*
 * Checks what opening the store does to the file on disk: making tables and indexes, upgrading
 * older files, filling derived columns, and refusing paths it must not use. Most tests prepare a
 * file through one connection, close it by ending its block, and open again, because the repairs
 * under test run during an opening. Others hold a write lock from outside, or call a backfill
 * directly. The last test covers a connection that is kept and brought up to date before each use
 * instead of being opened anew. The order of closing, outside change and reopening is therefore
 * part of each test.
 */
#include "store/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/store_openings.h"
#include "store/shared_connection.h"
#include "support/outside_writer.h"
#include "support/temp_home.h"

namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::OutsideWriter;
using testing_support::scalar;
using testing_support::TempHome;
namespace fs = std::filesystem;

// The columns of a table in stored order, as "name type notnull default pk" lines.
std::string table_shape(local_state::Connection& db, const std::string& table) {
  auto info = db.prepare(
      "SELECT name, type, \"notnull\", ifnull(dflt_value, ''), pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(info);
  EXPECT_TRUE(info->bind(table));
  std::string shape;
  while (*info->step()) {
    // A column without a default leaves two spaces in a row, as in "id TEXT 0  1", and the last
    // number is the column's place in the primary key, or 0.
    shape += *info->text(0) + " " + *info->text(1) + " " + std::to_string(*info->integer(2)) + " " +
             *info->text(3) + " " + std::to_string(*info->integer(4)) + "\n";
  }
  return shape;
}

// The name is pasted into the SQL, so this suits the fixed table names of the tests and nothing
// from outside.
std::string column_names(local_state::Connection& db, const std::string& table) {
  return scalar(db, "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
}

TEST(StoreOpening, empty_folder_gets_every_table_and_index_in_order) {
  TempHome home;
  auto db = open_store();
  EXPECT_TRUE(std::filesystem::exists(home.db_path()));
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
  // The list is exact, so a table added to the opening has to be added here in its sorted place.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                   "WHERE type = 'table' ORDER BY name)"),
            "action_attempts,actions,change_count,connection_sources,connections,"
            "conversation_marks,conversation_participants,conversation_status,"
            "conversations,endpoints,message_raw,messages,notifications,people,person_handles,"
            "person_identifiers,settings,suggestions,upkeep_quiet");
  // Filtering by name leaves out the indexes that SQLite makes itself for primary keys, whose
  // names begin with sqlite_.
  EXPECT_EQ(
      scalar(db,
             "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
             "WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name)"),
      "idx_action_attempts_action,idx_action_attempts_state,idx_actions_status,"
      "idx_connection_sources_conn,idx_connections_identity,idx_conversation_marks_count,"
      "idx_conversations_activity,idx_conversations_unlinked_by,idx_cp_handle,idx_messages_convo,"
      "idx_messages_imessage_row,idx_messages_reply,idx_messages_unlinked_by,idx_notifications_"
      "bundle,idx_notifications_delivered,idx_notifications_enriched,"
      "idx_person_handles_person,idx_suggestions_status");

  // Order matters as well as names: the expected text follows the stored order, which in a new
  // file is the order of the CREATE statement.
  struct Case {
    const char* table;
    const char* columns;
  } cases[] = {
      {"conversation_status",
       "platform,conversation_id,account_id,status,snoozed_until,updated_at"},
      {"conversations",
       "platform,conversation_id,account_id,conversation_type,name,last_activity_at,unread_count,"
       "has_replied,last_message_text,last_message_at,participants_json,platform_meta_json,subject,"
       "avatar_url,owner_id,is_active,created_at_platform,updated_at,connection_id,kind,"
       "snapshot_at"},
      {"messages",
       "platform,conversation_id,message_id,account_id,sender_id,sender_name,text,timestamp,type,"
       "thread_id,reply_to_id,is_from_me,edited_at,deleted_at,delivery_status,attachments_json,"
       "reactions_json,mentions_json,platform_meta_json,connection_id"},
      {"message_raw", "platform,conversation_id,message_id,raw_json,captured_at"},
      {"people",
       "id,display_name,notes,contact_record_id,contact_source_index,created_at,updated_at,"
       "designation"},
      {"person_handles",
       "id,person_id,platform,account_id,platform_user_id,username,display_name,avatar_url,"
       "profile_url,email,phone,updated_at"},
      {"person_identifiers", "kind,value,person_id"},
      {"conversation_participants", "platform,conversation_id,handle_id"},
      {"settings", "key,value"},
      {"connections",
       "id,platform,external_id,workspace_hint,label,category,status,method,handle,display_name,"
       "profile_url,enabled,created_at,updated_at"},
      {"connection_sources", "connection_id,chrome_profile_id,account_id,is_primary,last_fetched"},
      {"endpoints",
       "id,name,platform,conversation_id,account_id,kind,capabilities,enabled,created_at,"
       "updated_at"},
      {"actions",
       "id,created_by,type,source_platform,source_conversation_id,source_message_id,"
       "from_connection_id,target_kind,target_ref,payload,status,result,error,created_at,"
       "updated_at"},
      {"action_attempts",
       "id,action_id,channel,profile_id,state,outcome,created_at,queued_at,handed_at,relayed_at,"
       "ended_at"},
      {"suggestions",
       "id,type,subject_kind,subject_ref,proposed_json,rationale,confidence,source,status,"
       "result_ref,created_at,updated_at"},
      {"notifications",
       "id,bundle_id,app_name,source,title,subtitle,body,delivered_at,platform,person_hint,kind,"
       "actionable,enriched,handled,created_at"},
  };
  for (const auto& c : cases) EXPECT_EQ(column_names(db, c.table), c.columns) << c.table;

  // Types, constraints and defaults of a few columns that other programs rely on.
  struct Column {
    const char* table;
    // The text has the form of a table_shape line. For example, "chrome_profile_id TEXT 0  2" is a
    // nullable text column without a default that is second in the primary key.
    const char* line;
  } columns[] = {
      {"actions", "id TEXT 0  1"},
      {"actions", "created_by TEXT 1 'kavor' 0"},
      {"actions", "status TEXT 1 'proposed' 0"},
      {"suggestions", "confidence REAL 0  0"},
      {"connections", "method TEXT 1 'extension' 0"},
      {"connection_sources", "chrome_profile_id TEXT 0  2"},
      {"conversations", "unread_count INTEGER 1 0 0"},
      {"people", "created_at TEXT 1 datetime('now') 0"},
  };
  // The added line break makes the match run to the end of the line, so a column with a longer
  // tail does not pass.
  for (const auto& c : columns)
    EXPECT_NE(table_shape(db, c.table).find(std::string(c.line) + "\n"), std::string::npos)
        << c.table << ": " << c.line;
  // The index is unique only where external_id is set, so several connections of one platform may
  // lack one. The stored SQL is compared as text, line break included.
  EXPECT_EQ(
      scalar(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_connections_identity'"),
      "CREATE UNIQUE INDEX idx_connections_identity\n  ON connections (platform, external_id) "
      "WHERE external_id IS NOT NULL");
}

TEST(StoreOpening, second_opening_changes_nothing) {
  TempHome home;
  // Reading schema_version catches what the SQL text cannot: an index dropped and made again looks
  // the same but raises the number.
  auto state = [](local_state::Connection& db) {
    return std::vector<std::string>{
        scalar(db, "SELECT group_concat(sql, ';') FROM sqlite_master"),
        scalar(db, "PRAGMA schema_version"),
        scalar(db,
               "SELECT count(*) || '/' || group_concat(handle_id) FROM conversation_participants"),
        scalar(db, "SELECT group_concat(id || '=' || ifnull(display_name, 'NULL')) FROM people"),
    };
  };
  std::vector<std::string> before;
  {
    auto db = open_store();
    exec(db,
         "INSERT INTO conversations (platform, conversation_id, participants_json) "
         "VALUES ('slack', 'c1', '[{\"id\":\"U1\"}]');"
         "INSERT INTO people (id, display_name) VALUES ('person:1', 'Ada')");
    // The first opening ran before the conversation existed, so its participants are filled here.
    // Otherwise the second opening would have work to do and the states would differ for a good
    // reason.
    ASSERT_TRUE(local_state::backfill_conversation_participants(db));
    before = state(db);
  }
  auto db = open_store();
  EXPECT_EQ(state(db), before);
}

// A store that each step of an opening looks at and finds in order: the Messages connection is
// "local", every linked row has its connection, one row's account has no source, one conversation
// lists no one, and a commit follows the last run of every upkeep pass, so the opening runs them.
void fill_up_to_date_store() {
  auto db = open_store();
  exec(db,
       "INSERT INTO connections (id, platform, status, method) VALUES "
       "('conn_m', 'imessage', 'active', 'local'), ('conn_s', 'slack', 'active', 'extension');"
       "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) VALUES "
       "('conn_m', 'local', NULL), ('conn_s', 'p1', 'T1');"
       "INSERT INTO conversations (platform, conversation_id, account_id, connection_id, "
       "participants_json) VALUES "
       "('slack', 'c1', 'T1', 'conn_s', '[{\"id\":\"U1\"}]'), ('imessage', 'c2', NULL, 'conn_m', "
       "'[]'),"
       "('whatsapp', 'c3', 'W9', NULL, NULL);"
       "INSERT INTO messages (platform, conversation_id, message_id, account_id, connection_id) "
       "VALUES "
       "('slack', 'c1', 'm1', 'T1', 'conn_s'), ('whatsapp', 'c3', 'm2', 'W9', NULL);"
       "INSERT INTO people (id, display_name) VALUES ('person:1', 'Ada')");
  ASSERT_TRUE(local_state::backfill_conversation_participants(db));
  exec(db, "INSERT INTO settings (key, value) VALUES ('after.upkeep', '1')");
}

// The change marks' triggers are made when any of their objects is missing, so a file whose
// trigger another program dropped counts every write again after the next opening.
TEST(StoreOpening, a_dropped_mark_trigger_is_made_again_and_counts_writes) {
  TempHome home;
  { (void)open_store(); }
  {
    // The file is opened as a plain database, without the steps of a store opening, so the dropped
    // trigger stays missing until the next opening.
    auto outside = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(outside);
    ASSERT_TRUE(outside->exec("DROP TRIGGER mark_messages_insert"));
  }
  auto db = open_store();
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'mark_messages_insert'"),
            "1");
  // The insert trigger stamps the conversation's mark with the running change count. Equal numbers
  // show that the new trigger fired for this write.
  exec(db, "INSERT INTO messages (platform, conversation_id, message_id) VALUES ('x', 'c', 'm')");
  EXPECT_EQ(scalar(db, "SELECT count FROM conversation_marks WHERE conversation_id = 'c'"),
            scalar(db, "SELECT count FROM change_count"));
}

TEST(StoreOpening, an_up_to_date_store_opens_while_another_connection_is_writing) {
  TempHome home;
  fill_up_to_date_store();
  // The writer starts after the store has been filled, since filling writes too and would have to
  // wait for it.
  OutsideWriter writer;
  const auto started = std::chrono::steady_clock::now();
  // With the write lock taken elsewhere, this succeeds quickly only if each step looks before it
  // writes. In WAL mode readers are not held up by a writer, so looking costs no wait.
  auto db = local_state::init(fixtures::process_openings());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(db) << db.error();
  // Waiting on the writer's lock would take the 5-s busy time-out of opening at least (the
  // writer holds it for 8 s).
  EXPECT_LT(took, std::chrono::seconds(4));
  // The new connection can also read while the lock is held, and sees what was committed before:
  // the one participant of 'c1'.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM conversation_participants"), "1");
}

TEST(StoreOpening, a_fix_that_is_needed_waits_for_the_other_writer_and_is_made) {
  TempHome home;
  fill_up_to_date_store();
  {
    auto db = open_store();
    // Two separate repairs are made necessary: the 'imessage' connection loses its "local" method,
    // and 'c1' loses a link that its account 'T1' still determines.
    exec(db,
         "UPDATE connections SET method = 'extension' WHERE id = 'conn_m';"
         "UPDATE conversations SET connection_id = NULL WHERE conversation_id = 'c1'");
  }
  // The lock lasts 300 ms, well within the 5 s that an opening waits, so the opening must wait and
  // then write. Giving up or skipping the repair would both fail the checks below.
  OutsideWriter writer(std::chrono::milliseconds(300));
  auto db = local_state::init(fixtures::process_openings());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(scalar(*db, "SELECT method FROM connections WHERE id = 'conn_m'"), "local");
  EXPECT_EQ(scalar(*db, "SELECT connection_id FROM conversations WHERE conversation_id = 'c1'"),
            "conn_s");
}

// Every table and index the opening makes comes back when it is missing, one dropped at a time
// (a table takes its indexes and triggers with it): the opening that finds all of them in place
// makes nothing, and one that misses any makes what is missing.
TEST(StoreOpening, each_dropped_table_or_index_is_made_again) {
  TempHome home;
  // Triggers are part of this list although they are not dropped by themselves, since dropping a
  // table removes its triggers and they have to return with it.
  const std::string objects_sql =
      "SELECT group_concat(type || ' ' || name, ',') FROM (SELECT type, name FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name)";
  std::vector<std::string> dropped;
  std::string whole;
  {
    auto db = open_store();
    whole = scalar(db, objects_sql);
    // SQLite's own objects are left out because they cannot be dropped by hand. The DROP
    // statements are gathered first and run later, as the schema should not change under a query
    // that is reading it.
    auto list = db.prepare(
        "SELECT 'DROP ' || upper(type) || ' ' || name FROM sqlite_master WHERE type IN "
        "('table', 'index') AND name NOT LIKE 'sqlite_%' ORDER BY name");
    ASSERT_TRUE(list) << list.error();
    while (*list->step()) dropped.push_back(*list->text(0));
  }
  // This guards against a pass without any test: if the query returned nothing, the loop below
  // would not run.
  ASSERT_GT(dropped.size(), 30u);
  for (const std::string& drop : dropped) {
    {
      // This opening starts from a whole store, restored at the end of the previous round, so each
      // round is missing one object and what fell with it.
      auto db = open_store();
      exec(db, drop);
    }
    auto db = open_store();
    EXPECT_EQ(scalar(db, objects_sql), whole) << drop;
  }
}

// A store gone from its path is made anew only by openings that never opened it: the openings a
// process keeps refuse, whether the gone store is opened again or a kept connection is reopened.
TEST(StoreOpening, a_store_gone_from_its_path_is_not_made_anew_by_the_openings_that_opened_it) {
  TempHome home;
  // The object remembers which stores were opened through it. That memory, and not the state of
  // the disk, is what separates a first start from a store that has vanished.
  local_state::Openings opened;
  auto kept = local_state::init(opened);
  ASSERT_TRUE(kept) << kept.error();
  // The folder is removed while `kept` is still open, as when a user moves it under a running
  // program. The open connection goes on holding the deleted file, so the path itself has to be
  // checked.
  std::filesystem::remove_all(home.path() / "data");
  const std::string gone = "The store " + home.db_path().string() +
                           " is no longer there (was the Zomet folder moved or renamed?); restart "
                           "Zomet";

  auto again = local_state::init(opened);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), gone);
  // Reopening takes a different route from init but must refuse with the same text.
  auto reopened = local_state::reopen_if_replaced(opened, *kept);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), gone);
  // The refusals themselves must leave no file behind, or the next attempt would find an empty
  // store and accept it.
  EXPECT_FALSE(std::filesystem::exists(home.db_path()));

  // New openings have no memory of the store, as in a program just started, so they make a new one
  // at the same path.
  local_state::Openings fresh;
  auto made = local_state::init(fresh);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(std::filesystem::exists(home.db_path()));
  // Once this one has opened the new store, it too refuses to make it anew.
  std::filesystem::remove_all(home.path() / "data");
  auto after = local_state::init(fresh);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), gone);
}

TEST(StoreOpening, older_file_is_brought_up_to_date) {
  TempHome home;
  std::filesystem::create_directories(home.path() / "data");
  {
    // The file is made with plain SQLite and an older set of columns, because opening it as a
    // store would already upgrade it.
    auto old = util::sqlite::Database::open(home.db_path().string(),
                                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old);
    exec(*old,
         "CREATE TABLE people (id TEXT PRIMARY KEY, display_name TEXT, notes TEXT, "
         "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
         "updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
         "CREATE TABLE accounts (id TEXT PRIMARY KEY, platform TEXT);"
         "INSERT INTO people (id, display_name) VALUES ('person:1', 'Ada');"
         "CREATE TABLE connections (id TEXT PRIMARY KEY, platform TEXT NOT NULL, external_id TEXT, "
         "label TEXT, category TEXT, status TEXT NOT NULL DEFAULT 'pending', handle TEXT, "
         "display_name TEXT, profile_url TEXT, enabled INTEGER NOT NULL DEFAULT 1, "
         "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
         "updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
         "INSERT INTO connections (id, platform) VALUES ('conn_a', 'imessage'), ('conn_b', "
         "'slack');");
  }
  auto db = open_store();
  // Added columns stand at the end, so the order differs from that of a newly made table.
  // Statements on an upgraded store must name their columns and not count on their position.
  EXPECT_EQ(column_names(db, "people"),
            "id,display_name,notes,created_at,updated_at,contact_record_id,contact_source_index,"
            "designation");
  // The opening drops the table 'accounts', while the rows of the upgraded tables are kept.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'accounts'"), "0");
  EXPECT_EQ(scalar(db, "SELECT display_name FROM people"), "Ada");
  // The old table had no method column. The 'imessage' row ends up as "local" and the other one as
  // "extension", the column's default.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(id || '=' || method, ',') FROM "
                   "(SELECT id, method FROM connections ORDER BY id)"),
            "conn_a=local,conn_b=extension");
  EXPECT_EQ(column_names(db, "connections"),
            "id,platform,external_id,label,category,status,handle,display_name,profile_url,enabled,"
            "created_at,updated_at,method,workspace_hint");
}

TEST(StoreOpening, data_being_a_file_fails_with_the_data_dir_text) {
  TempHome home;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the opening looks at it.
  std::ofstream(home.path() / "data") << "not a folder";
  auto db = local_state::init(fixtures::process_openings());
  ASSERT_FALSE(db);
  // Only the beginning of the error is fixed; the rest is the system's own text, so it is enough
  // that there is some.
  EXPECT_TRUE(db.error().starts_with("Failed to create data dir: ")) << db.error();
  EXPECT_GT(db.error().size(), std::string("Failed to create data dir: ").size());
  EXPECT_FALSE(local_state::ensure_data_dir());
}

TEST(StoreOpening, a_file_that_is_not_a_database_fails_at_the_first_statement) {
  TempHome home;
  std::filesystem::create_directories(home.path() / "data");
  // SQLite does not read the header when a file is opened but when the first statement needs it.
  // The error therefore comes from the switch to WAL and not from the opening itself.
  std::ofstream(home.db_path()) << std::string(4096, 'x');
  auto db = local_state::init(fixtures::process_openings());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Failed to enable WAL: file is not a database");
}

// "id=connection id" for every row of `table`, in id order ("NULL" where none is set).
std::string connection_ids(local_state::Connection& db, const std::string& table,
                           const std::string& id) {
  // The table and column names are pasted in, and the inner query sorts because group_concat
  // promises no order.
  return scalar(db, "SELECT group_concat(" + id +
                        " || '=' || ifnull(connection_id, 'NULL'), ',') FROM (SELECT " + id +
                        ", connection_id FROM " + table + " ORDER BY 1)");
}

TEST(ConnectionIdBackfill, fills_from_a_source_with_the_same_account_only) {
  TempHome home;
  {
    auto db = open_store();
    // The rows are written after this opening's own backfill, so the next opening is what links
    // them. 'conn_1' has no row in connections, which shows that the link is taken from the source
    // alone.
    exec(db,
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) "
         "VALUES ('conn_1', 'p1', 'A');"
         "INSERT INTO conversations (platform, conversation_id, account_id) VALUES "
         "('slack', 'c1', 'A'), ('slack', 'c2', 'B'), ('slack', 'c3', NULL);"
         "INSERT INTO messages (platform, conversation_id, message_id, account_id) VALUES "
         "('slack', 'c1', 'm1', 'A'), ('slack', 'c2', 'm2', 'B');");
  }
  auto db = open_store();
  // 'c1' has account A, which a source names. 'c2' has an account without a source and 'c3' has no
  // account, and neither is given the only connection there is.
  EXPECT_EQ(connection_ids(db, "conversations", "conversation_id"), "c1=conn_1,c2=NULL,c3=NULL");
  EXPECT_EQ(connection_ids(db, "messages", "message_id"), "m1=conn_1,m2=NULL");
  // The source for B arrives later: the next run fills what it can now.
  exec(db,
       "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) "
       "VALUES ('conn_2', 'p1', 'B')");
  // The backfill can be run again on an open store, so a row that found no source earlier is not
  // given up for good.
  local_state::backfill_conversation_connection_ids(db);
  EXPECT_EQ(scalar(db, "SELECT connection_id FROM conversations WHERE conversation_id = 'c2'"),
            "conn_2");
}

TEST(ConnectionIdBackfill, a_row_without_an_account_goes_to_its_platforms_connection_on_this_mac) {
  TempHome home;
  auto db = open_store();
  // A row without an account can be linked only through its platform, and that takes a connection
  // with the method "local" and a source. Each of the other platforms here lacks one of these
  // conditions.
  exec(db,
       // Messages, bound: a local connection with its "local" source.
       "INSERT INTO connections (id, platform, method, status) VALUES "
       "('conn_im', 'imessage', 'local', 'active'), ('conn_wa', 'whatsapp', 'local', 'pending'),"
       "('conn_sl', 'slack', 'extension', 'active');"
       "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) VALUES "
       "('conn_im', 'local', 'imessage:local'), ('conn_sl', 'local', 'T1');"
       "INSERT INTO conversations (platform, conversation_id, account_id) VALUES "
       "('imessage', '1', NULL), ('whatsapp', 'w1', NULL), ('slack', 'c1', NULL), "
       "('email', 'e1', NULL);"
       "INSERT INTO messages (platform, conversation_id, message_id, account_id) VALUES "
       "('imessage', '1', '10', NULL), ('slack', 'c1', 'm1', NULL);");
  local_state::backfill_conversation_connection_ids(db);
  // WhatsApp's connection has no source yet, Slack's is fulfilled by the extension, and no
  // Gmail connection exists: those rows wait.
  EXPECT_EQ(connection_ids(db, "conversations", "conversation_id"),
            "1=conn_im,c1=NULL,e1=NULL,w1=NULL");
  EXPECT_EQ(connection_ids(db, "messages", "message_id"), "10=conn_im,m1=NULL");
  // The source is the one thing added. The connection is still 'pending', so its status does not
  // decide whether its rows are linked.
  exec(db,
       "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) "
       "VALUES ('conn_wa', 'local', 'whatsapp:15551230001')");
  local_state::backfill_conversation_connection_ids(db);
  EXPECT_EQ(scalar(db, "SELECT connection_id FROM conversations WHERE conversation_id = 'w1'"),
            "conn_wa");
}

TEST(ConnectionIdBackfill, a_store_with_the_older_indexes_gets_the_new_ones_and_is_still_linked) {
  TempHome home;
  {
    auto db = open_store();
    // This puts the file back into its older state, with the former indexes in place of the
    // present ones and rows that still need linking.
    exec(db,
         "DROP INDEX idx_conversations_unlinked_by; DROP INDEX idx_messages_unlinked_by;"
         "CREATE INDEX idx_conversations_unlinked ON conversations (account_id) "
         "WHERE connection_id IS NULL;"
         "CREATE INDEX idx_messages_unlinked ON messages (account_id) WHERE connection_id IS NULL;"
         "INSERT INTO connections (id, platform, method, status) VALUES "
         "('conn_im', 'imessage', 'local', 'active'), ('conn_sl', 'slack', 'extension', 'active');"
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) VALUES "
         "('conn_im', 'local', 'imessage:local'), ('conn_sl', 'p1', 'T1');"
         "INSERT INTO conversations (platform, conversation_id, account_id) VALUES "
         "('imessage', '1', NULL), ('slack', 'c1', 'T1'), ('slack', 'c2', NULL);"
         "INSERT INTO messages (platform, conversation_id, message_id, account_id) VALUES "
         "('imessage', '1', '10', NULL), ('slack', 'c1', 'm1', 'T1'), ('whatsapp', 'w', 'm2', "
         "NULL)");
  }
  auto db = open_store();
  // The pattern matches old and new names alike, so the exact result shows both that the old
  // indexes are gone and that the new ones exist.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                   "WHERE type = 'index' AND name LIKE '%unlinked%' ORDER BY name)"),
            "idx_conversations_unlinked_by,idx_messages_unlinked_by");
  // The rows are linked by both rules in one opening: '1' by its platform, 'c1' by its account.
  // 'c2' has no account and its platform has no local connection, so it stays unlinked.
  EXPECT_EQ(connection_ids(db, "conversations", "conversation_id"), "1=conn_im,c1=conn_sl,c2=NULL");
  EXPECT_EQ(connection_ids(db, "messages", "message_id"), "10=conn_im,m1=conn_sl,m2=NULL");
}

TEST(ParticipantBackfill, takes_handles_from_arrays_only_and_is_idempotent) {
  TempHome home;
  auto db = open_store();
  // A value that is not an array gives no handles, even an object with a usable id. In the mixed
  // array, elements that are not objects or have no usable key are skipped, without losing the
  // others.
  exec(db,
       "INSERT INTO conversations (platform, conversation_id, participants_json) VALUES "
       "('slack', 'null', NULL),"
       "('slack', 'garbage', 'not json ['),"
       "('slack', 'object', '{\"id\":\"U9\"}'),"
       "('slack', 'mixed', '[{\"id\":\"U1\"}, 7, null, {\"name\":\"no key\"}, "
       "{\"id\":\"\",\"username\":\"ada\"}, {\"email\":\"  Bo@X.org \"}, {\"id\":\"U1\"}]')");
  ASSERT_TRUE(local_state::backfill_conversation_participants(db));
  std::string rows =
      "SELECT group_concat(conversation_id || '/' || handle_id, ',') FROM "
      "(SELECT conversation_id, handle_id FROM conversation_participants ORDER BY 1, 2)";
  // An empty id falls through to the username, and without either the email is used, trimmed and
  // in lower case. 'U1' is listed twice but stored once, and each handle gets the platform as its
  // prefix.
  EXPECT_EQ(scalar(db, rows), "mixed/slack:U1,mixed/slack:ada,mixed/slack:bo@x.org");
  // A second run adds no rows, so the pass may be repeated at each opening.
  ASSERT_TRUE(local_state::backfill_conversation_participants(db));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM conversation_participants"), "3");
  // The backfill must end its transaction, or later statements on this connection would join it
  // and stay uncommitted.
  EXPECT_FALSE(db.in_transaction());
}

TEST(StoreOpening, runs_the_opaque_name_repair) {
  TempHome home;
  {
    auto db = open_store();
    // A name of digits alone counts as opaque. The repair clears it to NULL, which lets a real
    // name be filled in later.
    exec(db, "INSERT INTO people (id, display_name) VALUES ('person:1', '4712345678')");
  }
  auto db = open_store();
  EXPECT_EQ(scalar(db, "SELECT display_name FROM people"), "NULL");
}

// The store is private from its first byte whatever the umask, and SQLite gives its log and its
// shared-memory file the same mode.
TEST(StoreOpening, the_store_and_its_log_are_private_whatever_the_umask) {
  // Both masks would leave a file made with the usual mode readable by others, so 0600 has to come
  // from the opening itself.
  for (mode_t mask : {mode_t{022}, mode_t{002}}) {
    TempHome home;
    // The umask belongs to the whole process, so it is put back before the checks. The write
    // happens under the changed mask because the log and shared-memory files are made around then.
    const mode_t before = ::umask(mask);
    auto db = open_store();
    exec(db, "INSERT INTO settings (key, value) VALUES ('k', 'v')");
    ::umask(before);
    // The connection stays open during this loop: closing the last one normally removes the log
    // and the shared-memory file, and stat would fail.
    for (const char* name : {"zomet.db", "zomet.db-wal", "zomet.db-shm"}) {
      struct stat info {};
      ASSERT_EQ(::stat((home.path() / "data" / name).c_str(), &info), 0) << name;
      // The mask 07777 includes the set-id and sticky bits, so none of those may be set either.
      EXPECT_EQ(info.st_mode & 07777, 0600u) << name << " umask " << mask;
    }
    struct stat folder {};
    ASSERT_EQ(::stat((home.path() / "data").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
  }
}

// A link at the store's path, or at its folder, is not opened: nothing is written through it.
TEST(StoreOpening, a_link_at_the_store_or_its_folder_is_refused_and_its_target_left_alone) {
  for (const char* at : {"data/zomet.db", "data"}) {
    TempHome home;
    TempHome elsewhere;
    const fs::path target = elsewhere.path() / "target";
    fs::create_directories(home.path() / "data");
    // For the folder case, the real folder is replaced by a link to one elsewhere. For the file
    // case, the folder is real and only the store's file is a link.
    if (std::string(at) == "data") {
      fs::remove(home.path() / "data");
      fs::create_directories(target);
      fs::create_directory_symlink(target, home.path() / "data");
    } else {
      std::ofstream(target) << "not a store";
      fs::create_symlink(target, home.path() / at);
    }
    // The second TempHome was made after the first, so the variable is set again to make the
    // opening use the home that holds the link.
    setenv("ZOMET_HOME", home.path().c_str(), 1);
    auto db = local_state::init(fixtures::process_openings());
    ASSERT_FALSE(db) << at;
    EXPECT_NE(db.error().find("symbolic link, not followed"), std::string::npos) << db.error();
    // Nothing may be made or changed behind the link: a linked folder stays empty, and the linked
    // file keeps the 11 bytes of "not a store".
    if (std::string(at) == "data")
      EXPECT_TRUE(fs::is_empty(target));
    else
      EXPECT_EQ(fs::file_size(target), 11u);
  }
}

}  // namespace

// A connection kept open and brought up to date before each use leaves the store as an opening
// would, after another program's writes: a row its backfill fills and an index it drops; and
// after a use that found nothing to do and no write since, it writes nothing.
TEST(KeptConnection, is_brought_up_to_date_as_an_opening_after_another_program_writes) {
  TempHome home;
  local_state::SharedConnection kept(fixtures::process_openings());
  // The first use opens the store and may write while doing so. The second lets the passes settle,
  // and only from then on is the count expected to stand still.
  ASSERT_TRUE(kept.lock_up_to_date());
  // The count moves with writes to the marked tables, so it serves as the measure of whether a use
  // wrote. A store without a count yet reads as 0.
  const std::string count_sql = "SELECT COALESCE((SELECT count FROM change_count), 0)";
  std::string settled;
  {
    auto db = kept.lock_up_to_date();
    ASSERT_TRUE(db) << db.error();
    settled = scalar(**db, count_sql);
  }
  {
    // The previous handle was released at the end of its block; one still held could keep this
    // call waiting for the lock.
    auto db = kept.lock_up_to_date();
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(scalar(**db, count_sql), settled) << "a use with nothing to do wrote";
  }

  {
    auto outside = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(outside) << outside.error();
    // The outside program changes both data and schema, so the next use has to notice two kinds of
    // change: a conversation that can now be linked, and an index that is gone.
    exec(*outside,
         "INSERT INTO connections (id, platform, status) VALUES ('c1', 'slack', 'connected');"
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) "
         "VALUES ('c1', 'p1', 'acc1');"
         "INSERT INTO conversations (platform, conversation_id, account_id) "
         "VALUES ('slack', 'C1', 'acc1');"
         "DROP INDEX idx_conversations_activity;");
  }
  // The same kept connection is used, so the repairs below come from bringing it up to date and
  // not from a new opening by the test.
  auto db = kept.lock_up_to_date();
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(scalar(**db, "SELECT connection_id FROM conversations WHERE conversation_id = 'C1'"),
            "c1");
  EXPECT_EQ(scalar(**db,
                   "SELECT count(*) FROM sqlite_master WHERE name = "
                   "'idx_conversations_activity'"),
            "1");
}
