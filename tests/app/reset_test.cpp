/*
 * Checks that a reset empties the tables and files it should, keeps the rest, and never leaves
 * half of an ingest running at the same moment. The plain tests fill a temporary home, call the
 * reset command and inspect the folder and the store, the latter through a fresh connection. Two
 * tests race a reset against an ingest: one uses SQLite's statement trace to start the ingest at a
 * chosen DELETE, the other resets after varying delays while an extension's snapshot is being
 * taken in. Both then count orphaned rows, which must be zero whichever side came first.
 */
#include "app/reset.h"

#include <atomic>
#include <fstream>
#include <thread>

#include "store/ingest.h"
#include "support/app_fixture.h"
#include "support/test_extension.h"
#include "util/files.h"
#include "util/time.h"

namespace {

using testing_support::AppFixture;
using testing_support::open_store;
using testing_support::scalar;
namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed before the function returns and the code
// under test sees the full content.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

class Reset : public AppFixture {
 protected:
  // Puts one row in each table the tests count, plus files that a reset must delete, keep or
  // replace. The inbox names probe the legacy pattern: "zomet-.json" has nothing between prefix
  // and extension and still counts, while "other.json" and "zomet-c.txt" each miss one end of it.
  void fill() {
    auto db = open_store();
    testing_support::exec(
        db,
        "INSERT INTO settings (key, value) VALUES ('imessage_enabled', 'true');"
        "INSERT INTO people (id) VALUES ('person:1');"
        "INSERT INTO conversations (platform, conversation_id) VALUES ('slack', 'c');"
        "INSERT INTO conversation_participants VALUES ('slack', 'c', 'slack:U1');"
        "INSERT INTO notifications (id, bundle_id, source, delivered_at) VALUES ('n', 'b', 'mac', "
        "'t')");
    const fs::path& z = home.path();
    write(z / "data" / "conversations.json", "[]");
    write(z / "whatsapp" / "auth" / "creds.json", "{}");
    write(z / "activity.jsonl", "{}\n");
    write(z / "dev-trace.jsonl", "{}\n");
    for (const char* name :
         {"zomet-a.json", "zomet-b.json", "zomet-.json", "other.json", "zomet-c.txt"})
      write(z / "inbox" / name, "{}");
    // The online profile needs a current lastSeen, so the time is taken at run time instead of
    // being written as a fixed date.
    std::string now = util::time::rfc3339_millis(util::time::now());
    write(z / "instances" / "online.json",
          R"({"profileId":"online","lastSeen":")" + now + R"(","online":true})");
    write(z / "instances" / "offline.json", R"({"profileId":"offline","online":false})");
    write(z / "outbox" / "plan-online.json", "{}");
    write(z / "outbox" / "cmd-offline.json", R"({"type":"ping"})");
  }
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
      found.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(Reset, on_an_empty_folder_answers_zero) {
  // Missing files are no failure: the reset still reports ok, with a count of zero.
  EXPECT_EQ(value("reset_store"), (util::Json{{"legacyFilesRemoved", 0}, {"ok", true}}));
}

TEST_F(Reset, wipes_the_store_and_files_but_keeps_notifications_and_participants) {
  fill();
  // The count covers the inbox only: zomet-a, zomet-b and zomet-.json make 3, although other files
  // are deleted as well.
  EXPECT_EQ(value("reset_store"), (util::Json{{"legacyFilesRemoved", 3}, {"ok", true}}));
  auto db = open_store();
  // One digit per table in the order selected: settings, people and conversations end at 0,
  // notifications and participants keep their single row.
  EXPECT_EQ(
      scalar(db,
             "SELECT (SELECT count(*) FROM settings) || (SELECT count(*) FROM people) || "
             "(SELECT count(*) FROM conversations) || (SELECT count(*) FROM notifications) || "
             "(SELECT count(*) FROM conversation_participants)"),
      "00011");
  const fs::path& z = home.path();
  for (const char* gone :
       {"data/conversations.json", "whatsapp", "activity.jsonl", "dev-trace.jsonl", "instances"})
    EXPECT_FALSE(fs::exists(z / gone)) << gone;
  EXPECT_EQ(names(z / "inbox"), (std::vector<std::string>{"other.json", "zomet-c.txt"}));
  // The queued plan is gone and both profiles have a command waiting, the offline one included.
  // Its earlier ping has been replaced by the reset, as the next check shows.
  EXPECT_EQ(names(z / "outbox"), (std::vector<std::string>{"cmd-offline.json", "cmd-online.json"}));
  EXPECT_EQ(util::Json::parse(*util::files::read_text(z / "outbox" / "cmd-offline.json",
                                                      util::files::FileKind::document))["type"],
            "reset");
  EXPECT_EQ(value("get_setting", {{"key", "imessage_enabled"}}), nullptr);
}

TEST_F(Reset, a_table_that_cannot_be_emptied_undoes_every_delete_and_is_reported) {
  fill();
  {
    auto db = open_store();
    // The trigger is stored in the database file, so it also applies to the application's
    // connection. ABORT undoes only the failing statement; the rows of tables already emptied come
    // back only if the reset rolls back its whole transaction. The trigger fires per row, so it
    // needs the person that fill() inserts.
    testing_support::exec(db,
                          "CREATE TRIGGER refuse BEFORE DELETE ON people "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_EQ(error("reset_store"), "Failed to reset the store: refused");
  auto db = open_store();
  EXPECT_EQ(scalar(db,
                   "SELECT (SELECT count(*) FROM settings) || (SELECT count(*) FROM people) || "
                   "(SELECT count(*) FROM conversations)"),
            "111");
  // Nothing else was done either: the user can try again.
  EXPECT_TRUE(fs::exists(home.path() / "activity.jsonl"));
  EXPECT_TRUE(fs::exists(home.path() / "instances" / "online.json"));
}

// A snapshot of `count` conversations, each with two participants (who become people with their
// handles) and `per_conversation` messages.
util::Json snapshot(int count, int per_conversation) {
  util::Json conversations = util::Json::array();
  for (int c = 0; c < count; ++c) {
    std::string id = "C" + std::to_string(c);
    util::Json messages = util::Json::array();
    // Senders rotate through the "U" participants of all conversations: with 40 of them, message 3
    // of C39 comes from U2, since (39 + 3) % 40 = 2.
    for (int m = 0; m < per_conversation; ++m)
      messages.push_back({{"id", id + "-m" + std::to_string(m)},
                          {"senderId", "U" + std::to_string((c + m) % count)},
                          {"text", std::string(200, 'a' + m % 26)},
                          {"timestamp", "2024-05-01T10:00:00Z"}});
    conversations.push_back(
        {{"conversationId", id},
         {"name", "room " + id},
         {"participants",
          util::Json::array({{{"id", "U" + std::to_string(c)}, {"name", "Ann " + id}},
                             {{"id", "V" + std::to_string(c)}, {"name", "Bo " + id}}})},
         {"messages", messages}});
  }
  return {{"type", "data"}, {"platforms", {{"slack", {{"conversations", conversations}}}}}};
}

// What a reset that met an ingest half-way would leave: messages without their conversation,
// handles without their person, conversations without their messages; then the conversations,
// so a caller sees whether the ingest was wiped or stayed whole.
std::string leftovers(local_state::Connection& db) {
  // For a snapshot of 40 conversations with 5 messages each, "0 0 0 0" means wiped and "0 0 0 40"
  // means whole. Messages that outlived their conversations would give "200 0 0 0".
  return scalar(
      db,
      "SELECT (SELECT COUNT(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM conversations c "
      "WHERE c.platform = m.platform AND c.conversation_id = m.conversation_id)) || ' ' || "
      "(SELECT COUNT(*) FROM person_handles h WHERE NOT EXISTS "
      "(SELECT 1 FROM people p WHERE p.id = h.person_id)) || ' ' || "
      "(SELECT COUNT(*) FROM conversations c WHERE NOT EXISTS (SELECT 1 FROM messages m "
      "WHERE m.platform = c.platform AND m.conversation_id = c.conversation_id)) || ' ' || "
      "(SELECT COUNT(*) FROM conversations)");
}

// An ingest on a connection of its own that starts when the reset's connection starts the
// statement `at`, and holds the reset there until the ingest has committed or waits for the
// write lock.
struct Meeting {
  Meeting(std::string statement, util::Json snapshot)
      : at(std::move(statement)), ingest_db(open_store()), document(std::move(snapshot)) {
    // SQLite keeps the raw pointer to this object, so it must stay at its address while the ingest
    // connection is in use.
    sqlite3_busy_handler(ingest_db.handle(), &Meeting::on_busy, this);
  }

  std::string at;
  local_state::Connection ingest_db;
  util::Json document;
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> waiting{false};
  util::Status result;

  // SQLite calls this on the resetting thread as a statement begins, so blocking here holds the
  // reset at that point. The text must equal `at` exactly, and a joinable thread means the ingest
  // was already started, so it starts once per meeting.
  static int on_statement(unsigned, void* context, void* statement, void*) {
    auto* meeting = static_cast<Meeting*>(context);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (meeting->thread.joinable() || !sql || meeting->at != sql) return 0;
    meeting->thread = std::thread([meeting] {
      auto ingested = local_state::ingest_zomet_json(meeting->ingest_db, meeting->document);
      if (!ingested) meeting->result = util::fail(ingested.error());
      // Set after a failed ingest too, so the reset is not held any longer than needed. The result
      // is written before it and read by the test after the join.
      meeting->done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stopping at `waiting` matters: if the reset already holds the write lock, the ingest cannot
    // finish until this callback returns, and each table would cost the full 30 seconds.
    while (!meeting->done && !meeting->waiting && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  static int on_busy(void* context, int attempt) {
    static_cast<Meeting*>(context)->waiting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A non-zero answer makes SQLite try again. With a sleep of 1 ms per attempt, the ingest gives
    // up after at least 30 seconds.
    return attempt < 30'000;
  }
};

TEST_F(Reset, an_ingest_meeting_any_delete_lands_wholly_before_or_wholly_after) {
  const char* tables[] = {
      "messages",    "message_raw",        "conversations",  "conversation_status",
      "connections", "connection_sources", "endpoints",      "actions",
      "suggestions", "person_identifiers", "person_handles", "people",
      "settings"};
  sqlite3* shared = nullptr;
  {
    // Only the raw handle is taken out of this block. The lock is released at its end, because the
    // reset needs the same connection.
    auto db = application.state<app::AppState>()->db.lock();
    ASSERT_TRUE(db);
    shared = (*db)->handle();
  }
  for (const char* table : tables) {
    Meeting meeting(std::string("DELETE FROM ") + table, snapshot(40, 5));
    sqlite3_trace_v2(shared, SQLITE_TRACE_STMT, &Meeting::on_statement, &meeting);
    auto answer = call("reset_store");
    // The trace holds a pointer to `meeting`, which dies at the end of this round, so it is
    // removed first.
    sqlite3_trace_v2(shared, 0, nullptr, nullptr);
    // Fails if the reset never ran this exact statement, so a table missing from the reset, or a
    // reworded DELETE, cannot pass unnoticed.
    ASSERT_TRUE(meeting.thread.joinable()) << meeting.at;
    meeting.thread.join();
    EXPECT_TRUE(answer && answer->ok) << meeting.at;
    EXPECT_TRUE(meeting.result) << meeting.at << ": " << meeting.result.error();

    auto db = open_store();
    std::string found = leftovers(db);
    EXPECT_TRUE(found == "0 0 0 0" || found == "0 0 0 40") << meeting.at << ": " << found;
  }
}

TEST_F(Reset, a_reset_during_a_large_host_ingest_never_leaves_half_of_it) {
  const util::Json document = snapshot(1000, 10);
  testing_support::TestExtension extension;
  extension.send(document);
  // The first snapshot goes in undisturbed, so the first reset already has rows to delete.
  ASSERT_TRUE(extension.receive(std::chrono::seconds(45)));
  // The same snapshot again, as the extension sends it, with the reset pressed at another moment
  // of its ingest each time; the store holds the earlier one, or nothing after a reset that came
  // last.
  for (int delay_ms : {0, 20, 50, 100, 150, 250, 400, 600}) {
    extension.send(document);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    EXPECT_EQ(value("reset_store")["ok"], true);
    // The ack is awaited before the store is read, so that the ingest is over, and taking one per
    // round keeps it from being mistaken for the next round's.
    auto ack = extension.receive(std::chrono::seconds(45));
    ASSERT_TRUE(ack) << delay_ms;
    EXPECT_EQ((*ack)["type"], "ack") << ack->dump();

    auto db = open_store();
    std::string found = leftovers(db);
    EXPECT_TRUE(found == "0 0 0 0" || found == "0 0 0 1000") << delay_ms << " ms: " << found;
    // The leftovers query does not notice a conversation that lost only some of its messages, so
    // the total is checked too: 1000 * 10 = 10000.
    if (found != "0 0 0 0") {
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), "10000");
    }
  }
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
}

// The folder name is full of wildcard characters. Used as part of a glob pattern, "[x]" would
// match a plain "x" and not the brackets, so the legacy file would not be found and the count
// would be 0 instead of 1.
TEST(ResetPaths, a_zomet_folder_whose_path_holds_brackets_matches_on_names_only) {
  testing_support::TempHome outer;
  fs::path z = outer.path() / "odd [x] *?";
  fs::create_directories(z);
  setenv("ZOMET_HOME", z.c_str(), 1);
  write(z / "inbox" / "zomet-a.json", "{}");
  write(z / "inbox" / "x.json", "{}");
  platform::HeadlessShell shell;
  app::Application application(shell);
  setenv("HOME", outer.path().c_str(), 1);
  ASSERT_TRUE(app::setup(application));
  auto answer = app::reset_store(*application.state<app::AppState>(),
                                 *application.state<app::WhatsAppState>());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["legacyFilesRemoved"], 1);
  EXPECT_TRUE(fs::exists(z / "inbox" / "x.json"));
}

}  // namespace
