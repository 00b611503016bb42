#include "app/file_watcher.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bridge/host_files.h"
#include "fixtures/chat_db.h"
#include "store/settings.h"
#include "support/app_fixture.h"
#include "support/eventually.h"
#include "support/test_extension.h"
#include "support/test_shell_process.h"
#include "util/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RecordedEvent;

constexpr auto kQuiet = 300ms;

// A "data" frame of the browser extension: one Slack conversation, "general", with one message.
util::Json slack_data_frame() {
  return {{"type", "data"},
          {"platforms",
           {{"slack",
             {{"conversations",
               util::Json::array(
                   {{{"conversationId", "C1"},
                     {"name", "general"},
                     {"messages",
                      util::Json::array({{{"id", "m1"},
                                          {"senderId", "U1"},
                                          {"text", "hello"},
                                          {"timestamp", "2024-05-01T10:00:00Z"}}})}}})}}}}}};
}

class FileWatcher : public testing_support::AppFixture {
 protected:
  FileWatcher() {
    options.watcher.quiet = kQuiet;
    fs::create_directories(messages_dir());
  }

  fs::path messages_dir() const { return home.path() / "user" / "Library" / "Messages"; }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void request(const std::string& name, const std::string& platform) {
    write(home.path() / "requests" / name, "{\"platform\":\"" + platform + "\"}");
  }
  void touch_events() { write(home.path() / "events" / "data-changed", "now"); }
  // A conversation written by another program, as the host writes one before its change signal.
  void add_conversation(const std::string& id) {
    auto db = testing_support::open_store();
    testing_support::exec(
        db,
        "INSERT INTO conversations (platform, conversation_id, name, last_activity_at) "
        "VALUES ('slack', '" +
            id + "', 'general', '2024-05-01T10:00:00Z')");
  }

  // A writer on the Messages database, held open as the Messages application holds it.
  void open_writer(const std::string& journal_mode) {
    auto opened =
        util::sqlite::Database::open((messages_dir() / "chat.db").string(), SQLITE_OPEN_READWRITE);
    if (!opened) throw std::runtime_error(opened.error());
    writer_.emplace(std::move(*opened));
    write_sql("PRAGMA journal_mode = " + journal_mode);
  }
  void write_sql(const std::string& sql) {
    if (auto done = writer_->exec(sql); !done) throw std::runtime_error(done.error());
  }
  // A message from Ann in the first chat, in one transaction as Messages writes it.
  void receive_message(const std::string& text = "On my way") {
    const std::string date = std::to_string(fixtures::apple_nanos(util::time::now()));
    write_sql("BEGIN; INSERT INTO message (guid, text, handle_id, date) VALUES ('new-" +
              std::to_string(++received_) + "', '" + text + "', 1, " + date +
              "); INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (1, "
              "last_insert_rowid(), " +
              date + "); COMMIT;");
  }
  // Waits until the store holds `count` messages of the first chat; false when it did not in time.
  bool first_chat_reaches(int count, std::chrono::milliseconds timeout = 20s) {
    auto db = testing_support::open_store();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const std::string stored = testing_support::scalar(
          db,
          "SELECT COUNT(*) FROM messages WHERE platform = 'imessage' AND conversation_id = '1'");
      if (stored == std::to_string(count)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::optional<util::sqlite::Database> writer_;
  int received_ = 0;

  // The events emitted so far, the sentinels' own left out.
  std::vector<RecordedEvent> events() const {
    std::vector<RecordedEvent> found;
    for (RecordedEvent& event : shell.events_after(0, 0ms))
      if (!is_sentinel(event)) found.push_back(std::move(event));
    return found;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const RecordedEvent& event : events()) names.push_back(event.name);
    return names;
  }
  // The names of the events emitted once every pass that what came before started has ended.
  // The watcher runs one pass at a time and handles a pass's requests before the rest of it, so
  // a declare request made now is handled in the last pass begun before, or in a later one; a
  // second one, made once the first is handled, is handled only after that pass has ended.
  std::vector<std::string> event_names_after_passes() {
    for (int round = 0; round < 2; ++round) {
      const size_t seen = sentinels_handled();
      request("sentinel-" + std::to_string(++sentinels_) + ".json", kSentinel);
      EXPECT_TRUE(testing_support::eventually([&] { return sentinels_handled() > seen; }))
          << "the watcher never handled the sentinel request";
    }
    return event_names();
  }

 private:
  // A platform no test declares otherwise.
  static constexpr const char* kSentinel = "discord";
  static bool is_sentinel(const RecordedEvent& event) {
    return event.name == "open-connection" && event.payload == kSentinel;
  }
  size_t sentinels_handled() const {
    auto all = shell.events_after(0, 0ms);
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), is_sentinel));
  }
  int sentinels_ = 0;
};

TEST_F(FileWatcher, a_burst_of_rewrites_gives_one_pass_after_the_quiet_period) {
  auto started = std::chrono::steady_clock::now();
  auto last_write = started;
  for (int i = 0; i < 10; ++i) {
    touch_events();
    last_write = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  auto first = shell.events_after(0, 20s);
  auto seen = std::chrono::steady_clock::now();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "conversations-updated");
  EXPECT_TRUE(first[0].payload.is_string());  // the conversations document as text
  EXPECT_GE(seen - last_write, kQuiet);
  EXPECT_GE(last_write - started, 400ms);  // the writes kept postponing the pass
  EXPECT_EQ(event_names_after_passes(), std::vector<std::string>{"conversations-updated"});
}

TEST_F(FileWatcher, a_request_alone_declares_without_re_reading_the_store) {
  request("r1.json", "slack");
  EXPECT_EQ(event_names_after_passes(), std::vector<std::string>{"open-connection"});
  EXPECT_FALSE(fs::exists(home.path() / "requests" / "r1.json"));
}

TEST_F(FileWatcher, requests_are_handled_before_the_store_is_re_read_in_one_pass) {
  touch_events();
  request("r1.json", "linkedin");
  touch_events();
  EXPECT_EQ(event_names_after_passes(),
            (std::vector<std::string>{"open-connection", "conversations-updated"}));
}

TEST_F(FileWatcher, a_messages_change_refreshes_messages_only_when_enabled) {
  // Written aside and moved in whole: written in place, its several commits could reach the
  // watcher more than a quiet period apart on a busy machine, giving two passes.
  fs::create_directories(home.path() / "staging");
  fixtures::write_sample_chat_db(home.path() / "staging" / "chat.db", util::time::now());
  fs::rename(home.path() / "staging" / "chat.db", messages_dir() / "chat.db");
  EXPECT_EQ(event_names_after_passes(), std::vector<std::string>{"conversations-updated"});
  auto db = testing_support::open_store();
  EXPECT_EQ(testing_support::scalar(db, "SELECT COUNT(*) FROM messages"), "0");

  ASSERT_TRUE(local_state::set_setting(db, "imessage_enabled", "true"));
  const size_t before = shell.event_count();
  write(messages_dir() / "chat.db-wal", "");
  auto events = shell.events_after(before, 20s);
  ASSERT_EQ(events.size(), 1u);
  // The page holds the document of the first pass, so it is sent what changed.
  EXPECT_EQ(events[0].name, "conversations-changed");
  EXPECT_EQ(
      testing_support::scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'imessage'"),
      "3");
  // The change sent after the refresh already holds the Messages chats.
  EXPECT_EQ(events[0].payload["platforms"]["imessage"]["conversationIds"].size(), 2u);
}

TEST_F(FileWatcher, removals_and_writes_in_subfolders_start_no_pass) {
  // Made first, and their pass left behind.
  write(home.path() / "events" / "old", "x");
  request("old.txt", "slack");
  fs::create_directories(home.path() / "events" / "deeper");
  const size_t before = event_names_after_passes().size();

  fs::remove(home.path() / "events" / "old");
  fs::remove(home.path() / "requests" / "old.txt");
  write(home.path() / "events" / "deeper" / "data-changed", "x");
  EXPECT_EQ(event_names_after_passes().size(), before);
}

// One change reaches the page as one document, whichever way it is told: a data frame through
// the real host (ingest, then the change signal), and a flush as the WhatsApp client makes one
// (ingest, an empty "conversations-updated" on which the page reloads, then the change signal).
TEST_F(FileWatcher, a_data_frame_through_the_host_gives_the_page_one_document) {
  testing_support::TestExtension extension;
  extension.send(slack_data_frame());
  ASSERT_TRUE(extension.receive());  // acknowledged once the change signal is written
  EXPECT_EQ(event_names_after_passes(), std::vector<std::string>{"conversations-updated"});
  auto found = events();
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found[0].payload.get<std::string>().find("general"), std::string::npos);
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
}

// Data frames through the real host that change no connection give the browser one plan: the
// first pass writes it, the host relays it, and the passes after the later frames find the plan
// the profile has already.
TEST_F(FileWatcher, three_data_frames_that_change_no_connection_give_one_plan_frame) {
  // The sentinels' platform is declared first, so their later requests change no plan.
  ASSERT_TRUE(event_names_after_passes().empty());
  util::Json frame = slack_data_frame();
  frame["_profile"] = {{"id", "P"}};
  frame["platforms"]["slack"]["accounts"] = util::Json::array({{{"id", "T1:U1"}}});
  frame["platforms"]["slack"]["conversations"][0]["accountId"] = "T1:U1";
  testing_support::TestExtension extension;
  int plans = 0;
  // The frames up to and including the next one of `type`, counting the plans among them.
  auto receive_until = [&](const std::string& type) {
    while (auto received = extension.receive()) {
      if ((*received)["type"] == "set_state") ++plans;
      if ((*received)["type"] == type) return true;
    }
    return false;
  };
  for (int i = 0; i < 3; ++i) {
    extension.send(frame);
    ASSERT_TRUE(receive_until("ack")) << i;
    event_names_after_passes();
  }
  // No plan waits to be relayed: what the passes wrote has reached the host's output before a
  // pong asked for now.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !fs::exists(home.path() / "outbox" / "plan-P.json"); }));
  extension.send({{"type", "ping"}});
  ASSERT_TRUE(receive_until("pong"));
  EXPECT_EQ(plans, 1);
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
}

TEST_F(FileWatcher, a_flush_that_has_the_page_reload_and_then_signals_gives_the_page_one_document) {
  // The sentinels' platform is declared first, so their later requests change nothing stored.
  ASSERT_TRUE(event_names_after_passes().empty());
  add_conversation("flushed");
  ASSERT_TRUE(shell.emit("conversations-updated", util::Json("")));
  const util::Json loaded = value("load_conversations");
  ASSERT_TRUE(loaded.is_string());
  EXPECT_NE(loaded.get<std::string>().find("flushed"), std::string::npos);
  touch_events();
  EXPECT_EQ(event_names_after_passes(), std::vector<std::string>{"conversations-updated"});
  for (const RecordedEvent& event : events())
    EXPECT_EQ(event.payload, util::Json("")) << "the page got the document it had loaded again";
}

TEST_F(FileWatcher, a_removed_folder_made_again_is_watched_again) {
  fs::remove_all(home.path() / "events");
  fs::create_directories(home.path() / "events");
  // Arming the new folder's watch counts as a change: files may have come before the watch.
  auto rearmed = shell.events_after(0, 20s);
  ASSERT_EQ(rearmed.size(), 1u);
  EXPECT_EQ(rearmed[0].name, "conversations-updated");
  ASSERT_EQ(event_names_after_passes().size(), 1u) << "that pass is over";

  // Then a change and its signal in the new folder give a pass of its own.
  const size_t before = shell.event_count();
  add_conversation("after-rearm");
  touch_events();
  auto after = shell.events_after(before, 20s);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "conversations-changed") << "the page holds the document before it";
}

// The Messages history as the Messages application keeps it: a database in the journal mode of
// the parameter, there before the application starts, with a writer connection held open.
class MessagesHistory : public FileWatcher, public testing::WithParamInterface<const char*> {
 protected:
  MessagesHistory() {
    fixtures::write_sample_chat_db(messages_dir() / "chat.db", util::time::now() - 1h);
    open_writer(GetParam());
  }
  size_t refreshes() const { return log.count("Messages database changed: refreshing"); }
};

TEST_P(MessagesHistory, one_new_message_gives_one_refresh_and_the_applications_own_reads_none) {
  // Connecting reads the database itself, which touches its files; that starts no refresh.
  EXPECT_EQ(value("connect_imessage"), "Synced 2 chats (3 messages) from iMessage");
  EXPECT_EQ(event_names_after_passes().size(), 0u);
  EXPECT_EQ(refreshes(), 0u);

  const size_t before = shell.event_count();
  receive_message();
  auto events = shell.events_after(before, 20s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "conversations-updated");
  EXPECT_NE(events[0].payload.get<std::string>().find("On my way"), std::string::npos);
  // Had each refresh scheduled the next, more would have run by the sentinels' passes.
  EXPECT_EQ(event_names_after_passes().size(), 1u);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_P(MessagesHistory,
       other_files_of_the_messages_folder_refresh_nothing_and_a_signal_still_re_reads) {
  EXPECT_EQ(value("connect_imessage"), "Synced 2 chats (3 messages) from iMessage");
  EXPECT_EQ(event_names_after_passes().size(), 0u);
  const std::string unchanged = "Messages database unchanged since the last refresh";
  const size_t passes_before = log.count(unchanged);
  // Messages writes files beside its database; here with a change signal in the same quiet period.
  const size_t before = shell.event_count();
  write(messages_dir() / "nicknames.plist", "x");
  touch_events();
  auto events = shell.events_after(before, 20s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "conversations-updated");
  EXPECT_EQ(event_names_after_passes().size(), 1u);
  EXPECT_EQ(log.count(unchanged), passes_before + 1);
  EXPECT_EQ(refreshes(), 0u);
}

TEST_P(MessagesHistory, a_burst_into_a_stored_chat_arrives_whole) {
  EXPECT_EQ(value("connect_imessage"), "Synced 2 chats (3 messages) from iMessage");
  for (int i = 0; i < 15; ++i) {
    receive_message("burst " + std::to_string(i));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(first_chat_reaches(2 + 15));
}

INSTANTIATE_TEST_SUITE_P(JournalModes, MessagesHistory, testing::Values("wal", "delete"));

// A commit that a refresh did not see, written into a log that its writer starts again from the
// beginning (so its size stays) within one tick of the file system's clock (so its times stay):
// the database still tells that it changed, and the next pass stores it.
class MessagesWriteAfterTheRead : public MessagesHistory {
 protected:
  MessagesWriteAfterTheRead() {
    options.watcher.after_messages_read = [this] {
      if (reads_++ == 0) write_unseen();
    };
  }
  // Runs on the watcher's thread, after the refresh of the first new message read the database.
  void write_unseen() {
    const fs::path files[] = {messages_dir() / "chat.db", messages_dir() / "chat.db-wal"};
    std::vector<std::pair<std::uintmax_t, fs::file_time_type>> before;
    for (const fs::path& file : files)
      before.emplace_back(fs::file_size(file), fs::last_write_time(file));
    receive_message("Unseen");
    for (size_t i = 0; i < 2; ++i) {
      fs::last_write_time(files[i], before[i].second);
      if (fs::file_size(files[i]) != before[i].first) sizes_kept_ = false;
    }
  }
  int reads_ = 0;
  std::atomic<bool> sizes_kept_ = true;
};

TEST_P(MessagesWriteAfterTheRead, is_stored_by_the_next_pass) {
  EXPECT_EQ(value("connect_imessage"), "Synced 2 chats (3 messages) from iMessage");
  EXPECT_EQ(event_names_after_passes().size(), 0u);
  receive_message();
  // Copied into the database before the refresh reads it, so the next commit starts the log
  // again from its beginning.
  {
    auto checkpoint = writer_->prepare("PRAGMA wal_checkpoint(RESTART)");
    ASSERT_TRUE(checkpoint);
    ASSERT_TRUE(*checkpoint->step());
    ASSERT_EQ(checkpoint->integer(0).value_or(1), 0) << "the checkpoint was held up";
  }
  EXPECT_TRUE(first_chat_reaches(2 + 2)) << "the message committed after the read was not stored";
  EXPECT_TRUE(sizes_kept_)
      << "the unseen commit changed a file's size: the case is not the one meant";
}

INSTANTIATE_TEST_SUITE_P(Wal, MessagesWriteAfterTheRead, testing::Values("wal"));

// A rollback-journal database that its writer keeps locked past the reader's busy time-out.
class LockedMessagesHistory : public MessagesHistory {};

TEST_P(LockedMessagesHistory, a_refresh_that_found_the_database_locked_is_tried_again) {
  EXPECT_EQ(value("connect_imessage"), "Synced 2 chats (3 messages) from iMessage");
  receive_message();
  write_sql("BEGIN EXCLUSIVE");
  // The refresh gives up on the lock after its busy time-out while the lock is still held.
  ASSERT_TRUE(log.wait_for("iMessage refresh failed: ", 60s));
  write_sql("COMMIT");
  EXPECT_TRUE(first_chat_reaches(3)) << "the refresh is tried again after the release";
}

INSTANTIATE_TEST_SUITE_P(Rollback, LockedMessagesHistory, testing::Values("delete"));

// Started before the Messages folder exists, as when its database is copied in after start.
class LateMessagesFolder : public FileWatcher {
 protected:
  LateMessagesFolder() { fs::remove_all(messages_dir()); }
};

TEST_F(LateMessagesFolder, is_watched_once_it_appears) {
  EXPECT_EQ(log.count("messages folder not there yet"), 1u);
  fixtures::write_sample_chat_db(messages_dir() / "chat.db", util::time::now() - 1h);
  open_writer("wal");
  EXPECT_EQ(value("connect_imessage"), "Synced 2 chats (3 messages) from iMessage");
  receive_message();
  EXPECT_TRUE(first_chat_reaches(3, 10s));
  EXPECT_EQ(log.count("messages watch unavailable"), 0u);
}

// A file in the Messages folder's place: there is a folder to watch, and it cannot be watched.
class UnwatchableMessagesFolder : public FileWatcher {
 protected:
  UnwatchableMessagesFolder() {
    fs::remove_all(messages_dir());
    write(messages_dir(), "not a folder");
  }
};

TEST_F(UnwatchableMessagesFolder, warns_of_the_folder_and_the_cause_with_no_grant_to_suggest) {
  ASSERT_TRUE(log.wait_for("File watcher armed"));
  EXPECT_EQ(
      log.count("messages watch unavailable for " + messages_dir().string() + ": Not a directory"),
      1u);
  EXPECT_EQ(log.count("Full Disk Access"), 0u);
}

// Each watcher the file watcher makes, in its order: the events folder's, the Messages folder's,
// the requests folder's. One of them fails to be made, or the events folder cannot be watched.
struct WatchFailure {
  const char* what;
  std::optional<int> failing_watcher;
  bool events_folder_is_a_file;
  std::string record;  // "{events}" stands for the events folder's path
  bool events_start_passes;
  bool requests_are_handled;
};

void PrintTo(const WatchFailure& failure, std::ostream* out) {
  *out << failure.what;
}

class FileWatcherFailure : public FileWatcher, public testing::WithParamInterface<WatchFailure> {
 protected:
  FileWatcherFailure() {
    if (GetParam().events_folder_is_a_file) write(home.path() / "events", "not a folder");
    auto made = std::make_shared<int>(0);
    options.watcher.create_watch = [made, failing = GetParam().failing_watcher]()
        -> util::Result<std::unique_ptr<platform::DirectoryWatch>> {
      if (failing && (*made)++ == *failing) return util::fail("Too many open files");
      return platform::DirectoryWatch::create();
    };
  }
  void SetUp() override {
    auto ready = app::setup(application, options);
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_TRUE(log.wait_for(record()));
    if (thread_runs()) {
      ASSERT_TRUE(log.wait_for("declare requests left from before start handled"));
    }
  }
  // Only an events watcher that cannot be made ends the thread.
  bool thread_runs() const { return GetParam().failing_watcher != 0; }
  std::string record() const {
    std::string text = GetParam().record;
    if (auto at = text.find("{events}"); at != std::string::npos)
      text.replace(at, 8, (home.path() / "events").string());
    return text;
  }
};

TEST_P(FileWatcherFailure, logs_and_keeps_what_still_works) {
  const WatchFailure& c = GetParam();
  EXPECT_EQ(log.count(record()), 1u);
  EXPECT_EQ(log.count("File watcher armed"), thread_runs() ? 1u : 0u);
  EXPECT_EQ(log.count("messages watch unavailable"), 0u);

  request("r1.json", "slack");
  std::vector<std::string> expected;
  if (c.requests_are_handled) {
    expected.push_back("open-connection");
    EXPECT_EQ(event_names_after_passes(), expected);
  }

  if (!c.events_folder_is_a_file) touch_events();
  if (c.events_start_passes) expected.push_back("conversations-updated");
  if (!thread_runs()) {
    // The thread has ended: nothing is left that could handle the files.
    EXPECT_EQ(event_names(), expected);
  } else if (!c.requests_are_handled) {
    // Requests are not watched, so no request can mark the end; the pass of the change signal
    // does, since a pass handles requests before it re-reads the store.
    ASSERT_TRUE(testing_support::eventually([&] { return event_names().size() >= 1; }));
    EXPECT_EQ(event_names(), expected);
  } else {
    EXPECT_EQ(event_names_after_passes(), expected);
  }
  EXPECT_EQ(fs::exists(home.path() / "requests" / "r1.json"), !c.requests_are_handled);
}

INSTANTIATE_TEST_SUITE_P(
    Watchers, FileWatcherFailure,
    testing::Values(WatchFailure{"events_watcher", 0, false,
                                 "event watcher init failed: Too many open files", false, false},
                    WatchFailure{"events_folder", std::nullopt, true,
                                 "event watch failed ({events}): Not a directory", false, true},
                    WatchFailure{"messages_watcher", 1, false, "File watcher armed", true, true},
                    WatchFailure{"requests_watcher", 2, false,
                                 "requests watcher init failed: Too many open files", true, false}),
    [](const testing::TestParamInfo<WatchFailure>& info) { return std::string(info.param.what); });

class FileWatcherWithLeftRequest : public FileWatcher {
 protected:
  FileWatcherWithLeftRequest() { request("left.json", "instagram"); }
};

TEST_F(FileWatcherWithLeftRequest, a_request_left_before_start_is_handled_at_start) {
  // SetUp waited for the start-up pass: no change was needed.
  auto found = events();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "open-connection");
  EXPECT_EQ(found[0].payload, "instagram");
  EXPECT_TRUE(log.count("File watcher armed (event-driven): " + (home.path() / "events").string()));
}

TEST(FileWatcherEndToEnd, a_data_message_through_the_host_reaches_the_test_shells_event_stream) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "user");
  setenv("HOME", (home.path() / "user").c_str(), 1);
  auto shell = testing_support::TestShellProcess::start(home.path().string(),
                                                        (home.path() / "user").string());
  ASSERT_TRUE(shell);
  testing_support::TestExtension extension;
  extension.send(slack_data_frame());
  ASSERT_TRUE(extension.receive());  // acknowledged once the change signal is written
  auto event = shell->next_event("conversations-updated", 10s);
  ASSERT_FALSE(event.is_null());
  auto document = util::parse_json(event["data"].get<std::string>());
  ASSERT_TRUE(document);
  EXPECT_TRUE((*document)["platforms"].contains("slack")) << event.dump();
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
  EXPECT_EQ(shell->stop(), 0);
}

}  // namespace
