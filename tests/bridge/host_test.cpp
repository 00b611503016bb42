// The real `zomet --native-messaging` driven over its pipes by the test extension.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "bridge/frames.h"
#include "bridge/host.h"
#include "bridge/host_files.h"
#include "bridge/leftover_files.h"
#include "platform/process.h"
#include "support/outside_writer.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
#include "util/data_event.h"
#include "util/files.h"

namespace native_messaging {
namespace {

using native_messaging::encode_frame;
using testing_support::exec;
using testing_support::frame_header;
using testing_support::scalar;
using testing_support::TempHome;
using testing_support::TestExtension;
using util::Json;
namespace files = util::files;

const Json kPong = {{"type", "pong"}};
const Json kHelloAck = {
    {"type", "ack"}, {"hello", true}, {"hostVersion", "0.1.0"}, {"protocol", 1}};

Json read_json(const fs::path& path) {
  auto text = files::read_text(path, util::files::FileKind::document);
  if (!text) return nullptr;
  return util::parse_json(*text).value_or(nullptr);
}

// A snapshot of one platform with one account (optionally stamped) and one conversation.
Json snapshot(const Json& account) {
  return {{"type", "data"},
          {"platforms",
           {{"slack",
             {{"accounts", Json::array({account})},
              {"conversations",
               Json::array(
                   {{{"conversationId", "C1"},
                     {"accountId", account["id"]},
                     {"name", "general"},
                     {"messages", Json::array({{{"id", "m1"},
                                                {"senderId", "U1"},
                                                {"text", "hello"},
                                                {"timestamp", "2024-05-01T10:00:00Z"}},
                                               {{"id", "m2"},
                                                {"senderId", "U2"},
                                                {"text", "hi"},
                                                {"timestamp", "2024-05-01T10:01:00Z"}}})}}})}}}}}};
}

TEST(Host, zero_and_oversized_lengths_end_the_host_with_status_zero) {
  for (uint32_t length : {0u, 67108865u, 0xFFFFFFFFu}) {
    TempHome home;
    TestExtension extension(true);
    extension.send({{"type", "ping"}});
    EXPECT_EQ(extension.receive(), kPong);
    extension.send_bytes(frame_header(length) + "{}");
    EXPECT_TRUE(
        extension.wait_for_log("announced a message of " + std::to_string(length) + " bytes"))
        << length;
    EXPECT_EQ(extension.wait_exit(), 0) << length;
    EXPECT_EQ(extension.receive(std::chrono::milliseconds(200)), std::nullopt);
  }
}

TEST(Host, ends_with_status_zero_on_a_short_body_or_closed_input) {
  TempHome home;
  TestExtension short_body;
  short_body.send_bytes(frame_header(100) + "{\"type\":");
  short_body.close_input();
  EXPECT_EQ(short_body.wait_exit(), 0);

  TestExtension closed;
  closed.close_input();
  EXPECT_EQ(closed.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(instances_dir()));
}

// The peak resident memory of a running process, in bytes.
size_t peak_memory(pid_t pid) {
  auto status =
      files::read_text("/proc/" + std::to_string(pid) + "/status", util::files::FileKind::document);
  if (!status) return 0;
  const size_t at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status->substr(at + 6)) * 1024;
}

// A data frame of the largest length is read; a frame of any other type is dropped past 1 MiB
// without being parsed, so 64 MiB of tiny values cost the host little more than their bytes.
TEST(Host, a_frame_of_exactly_64_mib_is_read) {
  TempHome home;
  TestExtension extension;
  // {"type":"activity","v":[10,0,0,…,0]}: tiny values, to exactly 64 MiB.
  std::string activity = R"({"type":"activity","v":[10)";
  activity.reserve(67108864);
  while (activity.size() < 67108864 - 2) activity += ",0";
  activity += "]}";
  ASSERT_EQ(activity.size(), 67108864u);
  extension.send_bytes(frame_header(67108864) + activity);
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(std::chrono::seconds(60)), kPong);
  EXPECT_LT(peak_memory(extension.pid()), size_t{400} << 20);
  EXPECT_FALSE(fs::exists(activity_log_path()));

  const std::string head = R"({"type":"data","pad":")";
  const std::string data = head + std::string(67108864 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(data.size(), 67108864u);
  extension.send_bytes(frame_header(67108864) + data);
  auto reply = extension.receive(std::chrono::seconds(60));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "ack");
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
}

TEST(Host, messages_other_than_data_past_one_mib_are_dropped) {
  TempHome home;
  TestExtension extension;
  for (const char* type : {"activity", "trace", "send_result", "declare_request"}) {
    Json message = {{"type", type},
                    {"actionId", "a"},
                    {"platform", "x"},
                    {"pad", std::string(kMaxPlainMessage, 'x')}};
    extension.send(message);
  }
  extension.send({{"type", "activity"}, {"pad", std::string(1000, 'x')}});
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(), kPong);
  EXPECT_EQ(read_lines(activity_log_path()).size(), 1u) << "only the small one";
  EXPECT_FALSE(fs::exists(trace_log_path()));
  EXPECT_FALSE(fs::exists(requests_dir()));
}

// A "type" given twice is read as the parser reads it, the last one counting, so the size limit of
// messages other than data is judged by the type the message is handled as.
TEST(Host, a_repeated_type_is_judged_as_the_parser_reads_it) {
  TempHome home;
  TestExtension extension;
  const std::string pad(kMaxPlainMessage, 'x');
  const std::string declare =
      R"({"type":"data","platform":"x","pad":")" + pad + R"(","type":"declare_request"})";
  extension.send_bytes(frame_header(static_cast<uint32_t>(declare.size())) + declare);
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(), kPong) << "the declare request past 1 MiB is dropped";
  EXPECT_FALSE(fs::exists(requests_dir()));

  const std::string data = R"({"type":"activity","pad":")" + pad + R"(","type":"data"})";
  extension.send_bytes(frame_header(static_cast<uint32_t>(data.size())) + data);
  auto reply = extension.receive(std::chrono::seconds(20));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "ack") << "the data message is taken";
}

TEST(Host, invalid_json_and_unknown_types_get_no_reply_and_the_next_ping_answers) {
  TempHome home;
  TestExtension extension;
  for (std::string body :
       {"not json", "{\"type\":", "{\"type\":\"nonsense\"}", "{\"type\":7}", "[1]"})
    extension.send_bytes(frame_header(static_cast<uint32_t>(body.size())) + body);
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(), kPong);
}

TEST(Host, messages_nested_100000_deep_are_dropped_and_the_session_goes_on) {
  TempHome home;
  TestExtension extension;
  extension.send({{"type", "ping"}, {"_profile", {{"id", "p1"}}}});
  EXPECT_EQ(extension.receive(), kPong);
  const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  const std::string objects = std::string(100000, '{');  // never closed: judged by depth first
  const std::string bodies[] = {
      R"({"type":"data","platforms":{"slack":{"conversations":[{"conversationId":"C","messages":[{"id":"m","text":)" +
          arrays + "}]}]}}}",
      R"({"type":"trace","detail":)" + arrays + "}",
      R"({"type":"activity","detail":)" + arrays + "}",
      R"({"type":"send_result","actionId":"a1","ok":true,"detail":)" + arrays + "}",
      R"({"type":"action_result","actionId":"a1","ok":true,"detail":)" + arrays + "}",
      R"({"type":"ping","_profile":{"id":"p1"},"detail":)" + objects,
  };
  for (const std::string& body : bodies) {
    extension.send_bytes(frame_header(static_cast<uint32_t>(body.size())) + body);
    extension.send({{"type", "ping"}});
    EXPECT_EQ(extension.receive(), kPong) << body.substr(0, 40);
  }
  EXPECT_FALSE(fs::exists(trace_log_path()));
  EXPECT_FALSE(fs::exists(activity_log_path()));
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
  EXPECT_EQ(read_json(instance_path("p1"))["online"], false);
}

TEST(Host, hello_records_only_a_real_protocol_mismatch) {
  TempHome home;
  TestExtension extension;
  for (Json protocol : {Json(1), Json(nullptr), Json("2"), Json(2.0), Json(-3), Json(2)}) {
    Json hello = {{"type", "hello"}};
    if (!protocol.is_null()) hello["protocol"] = protocol;
    extension.send(hello);
    EXPECT_EQ(extension.receive(), kHelloAck) << protocol;
  }
  auto lines = read_lines(activity_log_path());
  ASSERT_EQ(lines.size(), 1u);
  Json record = *util::parse_json(lines[0]);
  EXPECT_EQ(record["action"], "bridge:protocol_mismatch");
  EXPECT_EQ(record["extensionProtocol"], 2);
  EXPECT_EQ(record["hostProtocol"], 1);
  EXPECT_TRUE(record["ts"].is_number_integer());
  EXPECT_EQ(record.size(), 4u);
}

TEST(Host, answers_hello_and_ping_while_another_connection_is_writing) {
  TempHome home;
  (void)testing_support::open_store();
  testing_support::OutsideWriter writer;
  TestExtension extension;
  const auto started = std::chrono::steady_clock::now();
  Json hello = {
      {"type", "hello"}, {"protocol", 1}, {"_profile", {{"id", "p1"}}}, {"version", "2.0.0"}};
  extension.send(hello);
  EXPECT_EQ(extension.receive(), kHelloAck);
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(), kPong);
  // Waiting on the writer's lock would take the store's 5-s busy time-out at least (the writer
  // holds it for 8 s); the answers come well before, from a host that has just started.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(Host, data_lands_in_the_store_and_the_change_signal_precedes_the_ack) {
  TempHome home;
  {
    auto db = testing_support::open_store();
    exec(db,
         "INSERT INTO connections (id, platform, status, method) "
         "VALUES ('conn_a', 'slack', 'pending', 'extension')");
  }
  TestExtension extension;
  Json message = snapshot({{"id", "acct1"}, {"username", "me"}});
  message["_profile"] = {{"id", "Profile 1"}, {"name", "Work"}};
  message["version"] = "2.0.0";
  extension.send(message);
  auto ack = extension.receive(std::chrono::seconds(20));
  EXPECT_TRUE(fs::exists(util::data_event_path()));
  // The profile keeps its own id everywhere; only file names are made from it.
  EXPECT_EQ(
      ack,
      (Json{{"type", "ack"}, {"conversations", 1}, {"messages", 2}, {"profile", "Profile 1"}}));

  auto db = testing_support::open_store();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE conversation_id = 'C1'"), "2");
  EXPECT_EQ(
      scalar(db, "SELECT chrome_profile_id FROM connection_sources WHERE account_id = 'acct1'"),
      "Profile 1");
  auto record = read_json(instance_path("Profile 1"));
  EXPECT_EQ(record["profileId"], "Profile 1");
  EXPECT_EQ(record["profileName"], "Work");
  EXPECT_EQ(record["version"], "2.0.0");
  EXPECT_EQ(record["online"], true);
}

TEST(Host, accounts_keep_their_own_profile_and_data_before_any_profile_is_default) {
  TempHome home;
  {
    auto db = testing_support::open_store();
    exec(db,
         "INSERT INTO connections (id, platform, status, method, created_at) VALUES "
         "('conn_a', 'slack', 'pending', 'extension', '2024-01-01 00:00:00'), "
         "('conn_b', 'linkedin', 'pending', 'extension', '2024-01-01 00:00:00')");
  }
  TestExtension extension;
  Json message = snapshot({{"id", "acct1"}});
  message["platforms"]["linkedin"] = {
      {"accounts", Json::array({{{"id", "acct2"}, {"chromeProfileId", "Other"}}})}};
  extension.send(message);
  auto ack = extension.receive(std::chrono::seconds(20));
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["profile"], "default");
  auto db = testing_support::open_store();
  EXPECT_EQ(
      scalar(db, "SELECT chrome_profile_id FROM connection_sources WHERE account_id = 'acct1'"),
      "default");
  EXPECT_EQ(
      scalar(db, "SELECT chrome_profile_id FROM connection_sources WHERE account_id = 'acct2'"),
      "Other");
}

TEST(Host, a_failed_store_is_reported_and_no_change_signal_is_written) {
  TempHome home;
  // A file where the data folder belongs: the store cannot open.
  ASSERT_TRUE(files::write_atomic(home.path() / "data", "x"));
  TestExtension extension;
  extension.send(snapshot({{"id", "acct1"}}));
  auto reply = extension.receive(std::chrono::seconds(20));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "error");
  EXPECT_EQ((*reply)["message"].get<std::string>().rfind("Failed to create data dir: ", 0), 0u)
      << *reply;
  EXPECT_EQ(reply->size(), 2u);
  EXPECT_FALSE(fs::exists(util::data_event_path()));
}

// A Slack snapshot whose one conversation "C1" is named `name` and holds `messages` messages.
Json named_snapshot(const std::string& name, int messages) {
  Json list = Json::array();
  for (int i = 0; i < messages; ++i)
    list.push_back({{"id", "m" + std::to_string(i)},
                    {"senderId", "U1"},
                    {"text", "t" + std::to_string(i)},
                    {"timestamp", "2024-05-01T10:0" + std::to_string(i) + ":00Z"}});
  return {{"type", "data"},
          {"platforms",
           {{"slack",
             {{"conversations",
               Json::array({{{"conversationId", "C1"}, {"name", name}, {"messages", list}}})}}}}}};
}

// Another program holds the store's write lock for 4 s: the data messages wait for it without
// holding the host up (a ping is answered first), and are stored and answered in the order they
// came once the lock is free.
TEST(Host, data_messages_wait_for_a_locked_store_in_order_while_pings_are_answered) {
  TempHome home;
  (void)testing_support::open_store();
  testing_support::OutsideWriter writer(std::chrono::seconds(4));
  TestExtension extension;
  extension.send(named_snapshot("first", 1));
  extension.send(named_snapshot("second", 2));
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(std::chrono::seconds(2)), kPong) << "answered while data waits";
  EXPECT_EQ(extension.receive(std::chrono::seconds(20)),
            (Json{{"type", "ack"}, {"conversations", 1}, {"messages", 1}, {"profile", "default"}}));
  EXPECT_EQ(extension.receive(std::chrono::seconds(20)),
            (Json{{"type", "ack"}, {"conversations", 1}, {"messages", 2}, {"profile", "default"}}));
  auto db = testing_support::open_store();
  EXPECT_EQ(scalar(db, "SELECT name FROM conversations WHERE conversation_id = 'C1'"), "second");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE conversation_id = 'C1'"), "2");
}

// While the store stays locked, data messages pile up behind the first one only up to a bound:
// then the host reads no more, and the extension's writes wait. Ending, the host leaves every
// document it read for the application, within its time.
TEST(Host, data_waiting_for_a_locked_store_holds_the_input_up_past_a_bound) {
  TempHome home;
  (void)testing_support::open_store();
  testing_support::OutsideWriter writer(std::chrono::seconds(60));
  TestExtension extension(true);
  Json message = named_snapshot("padded", 1);
  message["pad"] = std::string(1 << 20, 'x');
  // The extension writes until the host ends; the writes wait once the host reads no more.
  std::thread writing(
      [&] { (void)extension.send_until_blocked(encode_frame(message), std::chrono::minutes(2)); });
  const bool held = extension.wait_for_log("no more input is read", std::chrono::minutes(1));
  const auto ending = std::chrono::steady_clock::now();
  ::kill(extension.pid(), SIGTERM);
  writing.join();
  ASSERT_TRUE(held) << "the host never held its input up";
  EXPECT_EQ(extension.wait_exit(), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(5));
  // Every message the host read is left for the application or, once it waited past the store's
  // time-out (a slow machine may take longer than that to fill the bound), answered with the
  // store's error; no more than the bound and a frame or two ever waited at once.
  size_t answered = 0;
  while (auto frame = extension.receive(std::chrono::seconds(1)))
    if ((*frame)["type"] == "error") ++answered;
  const size_t left = files::folder_entries(home.path() / "inbox").size();
  EXPECT_GE(left, 1u);
  EXPECT_LE(left, kWaitingDataBound / (1 << 20) + 3);
  EXPECT_GE(left + answered, kWaitingDataBound / (1 << 20));
}

// A host ends while the store is locked and hands its snapshot over; a new host stores a newer
// one straight away; the application reads the handed-over one last. The conversation stays as
// the newer snapshot left it, and the older one's messages are kept.
TEST(Host, a_snapshot_handed_over_late_never_puts_back_what_a_newer_one_wrote) {
  TempHome home;
  (void)testing_support::open_store();
  {
    testing_support::OutsideWriter writer(std::chrono::seconds(60));
    TestExtension first(true);
    first.send(named_snapshot("OLD", 1));
    ASSERT_TRUE(first.wait_for_log("waits for the store", std::chrono::seconds(30)));
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(), 128 + SIGTERM);
    writer.release();
  }
  ASSERT_EQ(files::folder_entries(home.path() / "inbox").size(), 1u);
  TestExtension second;
  second.send(named_snapshot("NEW", 2));
  EXPECT_EQ(second.receive(std::chrono::seconds(20)),
            (Json{{"type", "ack"}, {"conversations", 1}, {"messages", 2}, {"profile", "default"}}));

  auto db = testing_support::open_store();
  auto read = native_messaging::ingest_legacy_bridge_files(db);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "Ingested 1 legacy bridge files into SQLite (1 conversations, 1 messages)");
  EXPECT_EQ(scalar(db, "SELECT name FROM conversations WHERE conversation_id = 'C1'"), "NEW");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE conversation_id = 'C1'"), "2");
}

void declare_slack(TempHome&) {
  auto db = testing_support::open_store();
  exec(db,
       "INSERT INTO connections (id, platform, status, method) "
       "VALUES ('conn_a', 'slack', 'pending', 'extension')");
}

TEST(Host, later_messages_reach_the_store_as_it_is_now_also_one_made_again_under_its_path) {
  TempHome home;
  declare_slack(home);
  TestExtension extension;
  Json first = snapshot({{"id", "acct1"}});
  extension.send(first);
  ASSERT_TRUE(extension.receive(std::chrono::seconds(20)));

  // Another program leaves a person named only by a number: the next ingest still clears it.
  {
    auto outside = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(outside);
    exec(*outside, "INSERT INTO people (id, display_name) VALUES ('person:outside', '5550100')");
  }
  Json second = snapshot({{"id", "acct1"}});
  second["platforms"]["slack"]["conversations"][0]["conversationId"] = "C2";
  extension.send(second);
  ASSERT_TRUE(extension.receive(std::chrono::seconds(20)));
  {
    auto db = testing_support::open_store();
    EXPECT_EQ(
        scalar(
            db,
            "SELECT group_concat(conversation_id) FROM (SELECT conversation_id FROM conversations "
            "ORDER BY 1)"),
        "C1,C2");
    EXPECT_EQ(scalar(db, "SELECT display_name FROM people WHERE id = 'person:outside'"), "NULL");
  }

  // The store deleted and made again while the host runs: the next message lands in the new file.
  testing_support::make_store_again(home);
  declare_slack(home);
  Json third = snapshot({{"id", "acct1"}});
  third["platforms"]["slack"]["conversations"][0]["conversationId"] = "C3";
  extension.send(third);
  auto ack = extension.receive(std::chrono::seconds(20));
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["type"], "ack");
  auto db = testing_support::open_store();
  EXPECT_EQ(scalar(db, "SELECT group_concat(conversation_id) FROM conversations"), "C3");
}

// A user's backup put back while the host's log still holds a later ingest: the next message
// lands in the backup, which holds exactly its own rows and that message's.
TEST(Host, a_backup_put_in_place_of_the_store_is_read_without_the_old_log) {
  TempHome home;
  declare_slack(home);
  TestExtension extension;
  extension.send(snapshot({{"id", "acct1"}}));
  ASSERT_TRUE(extension.receive(std::chrono::seconds(20)));
  {
    auto db = testing_support::open_store();
    EXPECT_EQ(scalar(db, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  }
  const fs::path backup = home.path() / "backup.db";
  fs::copy_file(home.db_path(), backup);

  for (const char* id : {"C2", "C3"}) {
    Json later = snapshot({{"id", "acct1"}});
    later["platforms"]["slack"]["conversations"][0]["conversationId"] = id;
    if (std::string(id) == "C3") fs::rename(backup, home.db_path());
    extension.send(later);
    ASSERT_TRUE(extension.receive(std::chrono::seconds(20)));
  }
  auto db = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(
      scalar(*db,
             "SELECT group_concat(conversation_id) FROM (SELECT conversation_id FROM conversations "
             "ORDER BY 1)"),
      "C1,C3");
}

TEST(Host, send_results_update_the_action) {
  TempHome home;
  struct Case {
    const char* id;
    Json extra;
    const char* status;
    const char* result;  // nullptr: the message's JSON text
    const char* error;
  } cases[] = {
      {"act_1", {{"ok", true}}, "done", nullptr, "NULL"},
      {"act_2", {{"ok", true}, {"messageId", "M9"}}, "done", "M9", "NULL"},
      {"act_3", {{"ok", false}, {"error", "not signed in"}}, "failed", "NULL", "not signed in"},
      {"act_4", Json::object(), "failed", "NULL", "NULL"},
      {"act_5", {{"ok", "true"}}, "failed", "NULL", "NULL"},
  };
  {
    auto db = testing_support::open_store();
    // Each written to the browser once; the answers name no attempt, and are placed on that one.
    for (const auto& c : cases)
      exec(db, std::string("INSERT INTO actions (id, type, status) VALUES ('") + c.id +
                   "', 'send', 'executing'); INSERT INTO action_attempts (id, action_id, "
                   "channel, state, handed_at) VALUES ('att_" +
                   c.id + "', '" + c.id + "', 'browser', 'relayed', datetime('now'))");
  }
  TestExtension extension;
  std::vector<Json> sent;
  for (const auto& c : cases) {
    Json message = c.extra;
    message["type"] = std::string(c.id) == "act_2" ? "action_result" : "send_result";
    message["actionId"] = c.id;
    sent.push_back(message);
    extension.send(message);
  }
  extension.send({{"type", "send_result"}, {"actionId", 42}, {"ok", true}});
  extension.send({{"type", "ping"}});
  ASSERT_EQ(extension.receive(), kPong);

  auto db = testing_support::open_store();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string where = std::string(" FROM actions WHERE id = '") + c.id + "'";
    EXPECT_EQ(scalar(db, "SELECT status" + where), c.status) << c.id;
    EXPECT_EQ(scalar(db, "SELECT COALESCE(result, 'NULL')" + where),
              c.result ? c.result : util::dump_compact(sent[i]))
        << c.id;
    EXPECT_EQ(scalar(db, "SELECT COALESCE(error, 'NULL')" + where), c.error) << c.id;
  }
  // Every result message is logged, the one without a text actionId too.
  EXPECT_EQ(read_lines(activity_log_path()).size(), std::size(cases) + 1);
}

// Results that name what the store does not hold (an attempt it does not know, another action's
// attempt, an action it does not know) are logged and change nothing, and never hold up the
// results after them.
TEST(Host, results_for_unknown_or_foreign_attempts_change_nothing_and_hold_nothing_up) {
  TempHome home;
  {
    auto db = testing_support::open_store();
    for (const char* n : {"1", "2"})
      exec(db, std::string("INSERT INTO actions (id, type, status) VALUES ('act_") + n +
                   "', 'send', 'executing'); INSERT INTO action_attempts (id, action_id, channel, "
                   "state, handed_at) VALUES ('att_" +
                   n + "', 'act_" + n + "', 'browser', 'relayed', datetime('now'))");
  }
  TestExtension extension(/*read_log=*/true);
  auto result = [](const char* action, const char* attempt, bool ok, const char* id) {
    return Json{{"type", "send_result"},
                {"actionId", action},
                {"attemptId", attempt},
                {"ok", ok},
                {"messageId", id}};
  };
  extension.send(result("act_1", "att_gone", true, "X1"));
  extension.send(result("act_1", "att_2", false, "X2"));
  extension.send(result("act_gone", "att_1", true, "X3"));
  extension.send(result("act_2", "att_2", true, "M2"));
  extension.send(result("act_1", "att_1", true, "M1"));
  extension.send({{"type", "ping"}});
  ASSERT_EQ(extension.receive(), kPong);
  auto db = testing_support::open_store();
  EXPECT_EQ(scalar(db, "SELECT status || ' ' || result FROM actions WHERE id = 'act_1'"),
            "done M1");
  EXPECT_EQ(scalar(db, "SELECT status || ' ' || result FROM actions WHERE id = 'act_2'"),
            "done M2");
  for (const char* logged :
       {"result of action act_1 for attempt att_gone ignored: the store has no such attempt",
        "result of action act_1 for attempt att_2 ignored: that attempt is action act_2's",
        "result of action act_gone for attempt att_1 ignored: the store has no such action"})
    EXPECT_TRUE(extension.wait_for_log(logged, std::chrono::seconds(5))) << logged;
}

// Another program holds the store's write lock past the busy time-out: the result cannot be
// written at once, is logged with its action, and is written once the lock is free.
TEST(Host, a_result_the_store_refused_once_is_written_later) {
  TempHome home;
  {
    auto db = testing_support::open_store();
    exec(db,
         "INSERT INTO actions (id, type, status) VALUES ('act_1', 'send', 'executing'); "
         "INSERT INTO action_attempts (id, action_id, channel, state, handed_at) VALUES "
         "('att_1', 'act_1', 'browser', 'relayed', datetime('now'))");
  }
  testing_support::OutsideWriter writer(std::chrono::seconds(50));
  TestExtension extension(true);
  extension.send(
      {{"type", "send_result"}, {"actionId", "act_1"}, {"ok", true}, {"messageId", "M1"}});
  ASSERT_TRUE(extension.wait_for_log("result of action act_1 not written yet"));
  writer.release();
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
  auto db = testing_support::open_store();
  EXPECT_EQ(scalar(db, "SELECT status || ' ' || result FROM actions WHERE id = 'act_1'"),
            "done M1");
}

TEST(Host, declare_requests_write_a_file_named_by_the_safe_platform) {
  TempHome home;
  TestExtension extension;
  extension.send(
      {{"type", "declare_request"}, {"platform", "../x/sl.ack"}, {"_profile", {{"id", "P/1"}}}});
  EXPECT_EQ(extension.receive(), (Json{{"type", "ack"}, {"declared", "../x/sl.ack"}}));
  extension.send({{"type", "declare_request"}, {"platform", 5}});
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(), kPong);

  auto request = read_json(requests_dir() / "declare-xslack.json");
  EXPECT_EQ(request["platform"], "../x/sl.ack");
  EXPECT_EQ(request["profileId"], "P/1");
  EXPECT_TRUE(request["ts"].is_string());
  EXPECT_EQ(std::distance(fs::directory_iterator(requests_dir()), fs::directory_iterator()), 1);

  // An answer never echoes a platform name of unbounded length.
  extension.send({{"type", "declare_request"}, {"platform", std::string(129, 'p')}});
  EXPECT_EQ(extension.receive(),
            (Json{{"type", "error"}, {"message", "The platform name is longer than 128 bytes"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(requests_dir()), fs::directory_iterator()), 1);
}

TEST(Host, slack_workspaces_need_a_profile_and_survive_later_touches) {
  TempHome home;
  TestExtension extension;
  extension.send({{"type", "slack_workspaces"}, {"workspaces", {"T1"}}});
  extension.send({{"type", "ping"}});
  ASSERT_EQ(extension.receive(), kPong);
  EXPECT_FALSE(fs::exists(instances_dir()));
  EXPECT_FALSE(fs::exists(util::data_event_path()));

  extension.send({{"type", "slack_workspaces"},
                  {"workspaces", {{{"id", "T1"}, {"name", "Acme"}}}},
                  {"_profile", {{"id", "p1"}}}});
  extension.send({{"type", "ping"}, {"_profile", {{"id", "p1"}}}});
  ASSERT_EQ(extension.receive(), kPong);
  EXPECT_TRUE(fs::exists(util::data_event_path()));
  EXPECT_EQ(read_json(instance_path("p1"))["slackWorkspaces"],
            (Json{{{"id", "T1"}, {"name", "Acme"}}}));
}

// Heartbeats that change nothing leave the instance record alone between its refreshes, and a
// report of the Slack workspaces the record holds already writes nothing and signals nothing.
TEST(Host, an_unchanged_instance_record_is_left_alone_between_heartbeats) {
  TempHome home;
  TestExtension extension;
  const Json heartbeat = {
      {"type", "ping"}, {"version", "2.0.0"}, {"_profile", {{"id", "p1"}, {"name", "Work"}}}};
  // Sends the message, then a heartbeat, whose pong tells that both were handled.
  auto beat = [&](const std::optional<Json>& message) {
    if (message) extension.send(*message);
    extension.send(heartbeat);
    ASSERT_EQ(extension.receive(), kPong);
  };
  // The file's inode: every rewrite puts a new file in place.
  auto inode = [](const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  beat(std::nullopt);
  const ino_t record = inode(instance_path("p1"));
  ASSERT_NE(record, ino_t{0});
  for (int i = 0; i < 3; ++i) beat(std::nullopt);
  EXPECT_EQ(inode(instance_path("p1")), record) << "a heartbeat rewrote the record";

  Json workspaces = heartbeat;
  workspaces["type"] = "slack_workspaces";
  workspaces["workspaces"] = {{{"id", "T1"}, {"name", "Acme"}}};
  beat(workspaces);
  const ino_t with_workspaces = inode(instance_path("p1"));
  const ino_t signal = inode(util::data_event_path());
  EXPECT_NE(with_workspaces, record);
  ASSERT_NE(signal, ino_t{0});
  beat(workspaces);
  EXPECT_EQ(inode(instance_path("p1")), with_workspaces) << "the same workspaces were written";
  EXPECT_EQ(inode(util::data_event_path()), signal) << "the same workspaces were signalled";
  EXPECT_EQ(read_json(instance_path("p1"))["slackWorkspaces"],
            (Json{{{"id", "T1"}, {"name", "Acme"}}}));
}

TEST(Host, trace_and_activity_go_to_their_logs) {
  TempHome home;
  TestExtension extension;
  extension.send({{"type", "trace"}, {"step", 1}});
  extension.send({{"type", "activity"}, {"action", "sync"}});
  extension.send({{"type", "ping"}});
  ASSERT_EQ(extension.receive(), kPong);
  EXPECT_EQ(read_lines(trace_log_path()), std::vector<std::string>{R"({"step":1,"type":"trace"})"});
  EXPECT_EQ(read_lines(activity_log_path()),
            std::vector<std::string>{R"({"action":"sync","type":"activity"})"});
}

// Ten traces of 8 MiB each are dropped as messages that are not data past 1 MiB, and ten of
// 512 KiB are left out of the trace log as records past its line limit: the log neither grows
// with them nor is read again for them, and the host goes on with the next messages.
TEST(Host, large_traces_leave_the_trace_log_as_it_was) {
  TempHome home;
  TestExtension extension(true);
  extension.send({{"type", "trace"}, {"step", 1}});
  for (size_t size : {size_t{8} << 20, size_t{512} << 10}) {
    const Json large = {{"type", "trace"}, {"blob", std::string(size, 'x')}};
    for (int i = 0; i < 10; ++i) extension.send(large);
  }
  extension.send({{"type", "trace"}, {"step", 2}});
  extension.send({{"type", "ping"}});
  ASSERT_EQ(extension.receive(std::chrono::seconds(60)), kPong);
  EXPECT_EQ(
      read_lines(trace_log_path()),
      (std::vector<std::string>{R"({"step":1,"type":"trace"})", R"({"step":2,"type":"trace"})"}));
  EXPECT_TRUE(extension.wait_for_log("that is not data is dropped"));
  EXPECT_TRUE(extension.wait_for_log("is left out of " + trace_log_path().string()));
}

// A host serves the profile its messages named first; a message naming another is refused, so
// no record says that other profile is online through this host.
TEST(Host, a_host_serves_the_first_profile_it_learns_and_refuses_another) {
  TempHome home;
  TestExtension extension;
  extension.send({{"type", "ping"}, {"_profile", {{"id", "first"}, {"name", "One"}}}});
  ASSERT_EQ(extension.receive(), kPong);
  Json connected = read_json(instance_path("first"))["connectedAt"];
  extension.send({{"type", "ping"}, {"_profile", {{"id", "second"}}}});
  EXPECT_EQ(
      extension.receive(),
      (Json{{"type", "error"}, {"message", "This connection serves another browser profile"}}));
  extension.send({{"type", "ping"}, {"_profile", {{"id", "first"}}}});
  ASSERT_EQ(extension.receive(), kPong);
  EXPECT_FALSE(fs::exists(instance_path("second")));
  extension.close_input();
  ASSERT_EQ(extension.wait_exit(), 0);

  Json record = read_json(instance_path("first"));
  EXPECT_EQ(record["online"], false);
  EXPECT_EQ(record["connectedAt"], connected);
  EXPECT_EQ(record["profileName"], "One");
  EXPECT_EQ(record["pid"], extension.pid());
}

// Profile ids that the file-name rule would fold into one keep records of their own, with the id
// itself inside; one the system cannot serve is refused with the reason.
TEST(Host, every_profile_id_keeps_a_record_of_its_own) {
  TempHome home;
  const std::vector<std::string> ids = {
      "🙂", "default", "Profile 1", "Profile1", std::string(240, 'a'), std::string(1024, 'b')};
  for (const std::string& id : ids) {
    TestExtension extension;
    extension.send({{"type", "data"}, {"_profile", {{"id", id}}}, {"platforms", Json::object()}});
    auto ack = extension.receive();
    ASSERT_TRUE(ack) << id;
    EXPECT_EQ((*ack)["profile"], id);
  }
  std::set<std::string> listed;
  for (const Json& record : list_instances()) listed.insert(record["profileId"].get<std::string>());
  EXPECT_EQ(listed, std::set<std::string>(ids.begin(), ids.end()));

  TestExtension extension;
  extension.send({{"type", "ping"}, {"_profile", {{"id", std::string(5000, 'c')}}}});
  EXPECT_EQ(
      extension.receive(),
      (Json{{"type", "error"}, {"message", "The browser profile id is longer than 1024 bytes"}}));
  EXPECT_EQ(list_instances().size(), ids.size());
}

// A browser that does not read while pings keep coming: the host stops reading once its answers
// pile up, so the extension's writes wait instead of the host's memory growing.
TEST(Host, a_browser_that_does_not_read_holds_the_host_s_memory_flat) {
  TempHome home;
  TestExtension extension;
  extension.send({{"type", "ping"}});
  ASSERT_EQ(extension.receive(), kPong);
  const size_t before = peak_memory(extension.pid());
  const std::string pings = [] {
    std::string all;
    for (int i = 0; i < 1000; ++i) all += encode_frame({{"type", "ping"}});
    return all;
  }();
  // Writes until the host's input stays full: it no longer reads.
  ASSERT_TRUE(extension.send_until_blocked(pings, std::chrono::seconds(3)))
      << "the host read everything";
  EXPECT_LT(peak_memory(extension.pid()), before + (size_t{32} << 20));
  // The browser closes its side of the host's input alone, and still reads nothing: the host,
  // which reads no more input, learns of its end all the same, and ends.
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
  extension.close_output();
}

TEST(Host, a_closed_output_still_ends_the_loop_and_marks_the_profile_offline) {
  TempHome home;
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  platform::ignore_sigpipe();
  auto host = platform::ChildProcess::spawn({ZOMET_EXE, "--native-messaging"}, options);
  ASSERT_TRUE(host);
  (*host)->close_stdout();  // the browser is gone: every reply fails with EPIPE
  std::string frames;
  for (int i = 0; i < 3; ++i)
    frames += native_messaging::encode_frame({{"type", "ping"}, {"_profile", {{"id", "p"}}}});
  ASSERT_EQ(::write((*host)->stdin_fd(), frames.data(), frames.size()),
            static_cast<ssize_t>(frames.size()));
  (*host)->close_stdin();
  EXPECT_EQ((*host)->wait(std::chrono::seconds(20)).value_or(-1), 0);
  EXPECT_EQ(read_json(instance_path("p"))["online"], false);
}

}  // namespace
}  // namespace native_messaging
