#include "bridge/leftover_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "store/ingest.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/folder.h"
#include "util/json.h"

namespace native_messaging {
namespace {

namespace fs = std::filesystem;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string snapshot(const std::string& conversation, int messages) {
  std::string list;
  for (int i = 0; i < messages; ++i)
    list += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  return R"({"platforms":{"slack":{"conversations":[{"conversationId":")" + conversation +
         R"(","messages":[)" + list + "]}]}}}";
}

TEST(LeftoverFiles, an_empty_or_missing_inbox_finds_none) {
  TempHome home;
  auto db = open_store();
  EXPECT_EQ(ingest_legacy_bridge_files(db).value(), "No legacy bridge files found");
  fs::create_directories(home.path() / "inbox");
  write(home.path() / "inbox" / "other.json", snapshot("c", 1));
  write(home.path() / "inbox" / "zomet-.txt", snapshot("c", 1));
  EXPECT_EQ(ingest_legacy_bridge_files(db).value(), "No legacy bridge files found");
  EXPECT_TRUE(fs::exists(home.path() / "inbox" / "other.json"));
}

TEST(LeftoverFiles, valid_files_are_ingested_summed_and_deleted) {
  TempHome home;
  auto db = open_store();
  write(home.path() / "inbox" / "zomet-a.json", snapshot("c1", 2));
  write(home.path() / "inbox" / "zomet-.json", snapshot("c2", 3));
  auto result = ingest_legacy_bridge_files(db);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Ingested 2 legacy bridge files into SQLite (2 conversations, 5 messages)");
  EXPECT_TRUE(fs::is_empty(home.path() / "inbox"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), "5");
}

// One bad file blocks nothing: it is set aside under a name the reader skips, with its reason in
// the log, and the files after it are read. Nothing unread is deleted.
TEST(LeftoverFiles, an_unreadable_file_is_set_aside_and_the_files_after_it_are_ingested) {
  const std::string deep =
      R"({"platforms":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* what;
    std::string content;
    std::string reason;  // how the logged reason goes on after the path
  } cases[] = {
      {"not JSON", "{not json", ": parse error at line 1, column "},
      {"nested past the limit", deep, ": nested deeper than 512 levels"},
      {"not UTF-8", "\xff\xfe", ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    TempHome home;
    testing_support::LogCapture log;
    auto db = open_store();
    const fs::path inbox = home.path() / "inbox";
    write(inbox / "zomet-a.json", snapshot("a", 1));
    write(inbox / "zomet-b.json", c.content);
    write(inbox / "zomet-c.json", snapshot("c", 2));
    auto result = ingest_legacy_bridge_files(db);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(*result, "Ingested 2 legacy bridge files into SQLite (2 conversations, 3 messages)")
        << c.what;
    EXPECT_EQ(scalar(db, "SELECT group_concat(conversation_id) FROM conversations"), "a,c")
        << c.what;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(inbox))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"zomet-b.json.unreadable"}) << c.what;
    EXPECT_EQ(read_bytes(inbox / "zomet-b.json.unreadable"), c.content) << c.what;
    const std::string failed =
        std::string(c.what) == "not UTF-8" ? "Failed to read " : "Failed to parse ";
    EXPECT_EQ(log.count(failed + (inbox / "zomet-b.json").string() + c.reason), 1u) << c.what;
    EXPECT_EQ(log.count("set aside as " + (inbox / "zomet-b.json.unreadable").string()), 1u)
        << c.what;

    // A later bad file of the same name keeps the earlier one set aside.
    write(inbox / "zomet-b.json", "[");
    EXPECT_EQ(ingest_legacy_bridge_files(db).value(),
              "Ingested 0 legacy bridge files into SQLite (0 conversations, 0 messages)");
    EXPECT_EQ(read_bytes(inbox / "zomet-b.json.unreadable"), c.content) << c.what;
    EXPECT_EQ(read_bytes(inbox / "zomet-b.json.1.unreadable"), "[") << c.what;
    EXPECT_FALSE(fs::exists(inbox / "zomet-b.json")) << c.what;
  }
}

// A FIFO under a leftover's name would hold the reader until something wrote into it.
TEST(LeftoverFiles, a_fifo_is_set_aside_at_once_and_the_files_after_it_are_ingested) {
  TempHome home;
  testing_support::LogCapture log;
  auto db = open_store();
  const fs::path inbox = home.path() / "inbox";
  write(inbox / "zomet-b.json", snapshot("b", 2));
  ASSERT_EQ(::mkfifo((inbox / "zomet-a.json").c_str(), 0600), 0);
  auto result = ingest_legacy_bridge_files(db);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Ingested 1 legacy bridge files into SQLite (1 conversations, 2 messages)");
  EXPECT_EQ(fs::symlink_status(inbox / "zomet-a.json.unreadable").type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(inbox / "zomet-a.json"));
  EXPECT_EQ(
      log.count("Failed to read " + (inbox / "zomet-a.json").string() + ": Not a regular file"),
      1u);
}

// A link in the inbox, or an inbox that is a link, would ingest a document from outside the
// Zomet folder: a linked file is set aside as the link it is, a linked inbox is not read.
TEST(LeftoverFiles, links_are_never_followed_out_of_the_inbox) {
  TempHome outside;
  TempHome home;
  testing_support::LogCapture log;
  auto db = open_store();
  const fs::path inbox = home.path() / "inbox";
  write(outside.path() / "zomet-x.json", snapshot("outside", 3));
  write(inbox / "zomet-b.json", snapshot("b", 2));
  fs::create_symlink(outside.path() / "zomet-x.json", inbox / "zomet-a.json");
  EXPECT_EQ(ingest_legacy_bridge_files(db).value_or("error"),
            "Ingested 1 legacy bridge files into SQLite (1 conversations, 2 messages)");
  EXPECT_EQ(fs::symlink_status(inbox / "zomet-a.json.unreadable").type(), fs::file_type::symlink);
  EXPECT_EQ(log.count("Failed to read " + (inbox / "zomet-a.json").string() +
                      ": symbolic link, not followed"),
            1u);

  fs::remove_all(inbox);
  fs::create_directory_symlink(outside.path(), inbox);
  EXPECT_EQ(ingest_legacy_bridge_files(db).value_or("error"), "No legacy bridge files found");
  EXPECT_TRUE(fs::exists(outside.path() / "zomet-x.json"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE conversation_id = 'outside'"), "0");
}

// An unreadable file that cannot be moved aside stays under its name with both causes in the log,
// and the files after it are still ingested.
TEST(LeftoverFiles, an_unreadable_file_that_cannot_be_set_aside_stays_and_blocks_nothing) {
  TempHome home;
  testing_support::LogCapture log;
  auto db = open_store();
  const fs::path inbox = home.path() / "inbox";
  write(inbox / "zomet-a.json", "{not json");
  write(inbox / "zomet-b.json", snapshot("b", 2));
  auto fault = util::folder::InjectedFault::on(util::folder::Operation::rename, inbox,
                                               std::errc::read_only_file_system);
  ASSERT_TRUE(fault) << fault.error();
  EXPECT_EQ(ingest_legacy_bridge_files(db).value_or("error"),
            "Ingested 1 legacy bridge files into SQLite (1 conversations, 2 messages)");
  EXPECT_EQ(read_bytes(inbox / "zomet-a.json"), "{not json");
  EXPECT_FALSE(fs::exists(inbox / "zomet-a.json.unreadable"));
  EXPECT_EQ(log.count("Failed to parse " + (inbox / "zomet-a.json").string()), 1u);
  EXPECT_EQ(log.count("; it stays, as it cannot be set aside: Read-only file system"), 1u);
}

TEST(LeftoverFiles, an_ingest_error_is_answered_unchanged_and_the_file_stays) {
  TempHome home;
  auto db = open_store();
  testing_support::exec(db,
                        "CREATE TRIGGER refuse BEFORE INSERT ON conversations "
                        "BEGIN SELECT RAISE(ABORT, 'no room'); END");
  write(home.path() / "inbox" / "zomet-a.json", snapshot("c9", 0));
  EXPECT_EQ(ingest_legacy_bridge_files(db).error(), "Failed to upsert conversation c9: no room");
  EXPECT_TRUE(fs::exists(home.path() / "inbox" / "zomet-a.json"));
}

// Pattern characters in the Zomet folder's path take no part: "[1]" would match "1" in a glob.
TEST(LeftoverFiles, a_zomet_folder_path_with_pattern_characters_is_taken_literally) {
  TempHome home;
  const fs::path zomet = home.path() / "zomet[1]*?";
  const fs::path lookalike = home.path() / "zomet1xy";
  setenv("ZOMET_HOME", zomet.c_str(), 1);
  auto db = open_store();
  write(zomet / "inbox" / "zomet-a.json", snapshot("mine", 1));
  write(lookalike / "inbox" / "zomet-b.json", snapshot("theirs", 1));
  auto result = ingest_legacy_bridge_files(db);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Ingested 1 legacy bridge files into SQLite (1 conversations, 1 messages)");
  EXPECT_EQ(scalar(db, "SELECT group_concat(conversation_id) FROM conversations"), "mine");
  EXPECT_TRUE(fs::exists(lookalike / "inbox" / "zomet-b.json"));
}

// Forgetting a profile removes the documents left for it by their exact profile part, in the
// names hosts give them now and gave them before, and no other profile's.
TEST(LeftoverFiles, a_profile_s_documents_go_by_their_exact_name_and_no_other_profile_s) {
  TempHome home;
  for (const char* profile : {"p1", "p10", "p11", "p1-x", "p 1", "p1.x"})
    ASSERT_TRUE(leave_for_application(profile, snapshot(profile, 1)));
  const fs::path inbox = home.path() / "inbox";
  const std::string old_tail = "-1734480000000-0000004242-000007.json";
  for (const std::string& name :
       std::vector<std::string>{"zomet-p1" + old_tail, "zomet-p10" + old_tail,
                                "zomet-p1-x" + old_tail, "zomet-p1.json", "zomet-p1-1.json"})
    write(inbox / name, snapshot(name, 1));
  auto left = [&] {
    std::vector<std::string> names;
    for (const fs::path& entry : util::files::folder_entries(inbox))
      names.push_back(entry.filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = left();
  ASSERT_EQ(before.size(), 11u);

  remove_left_for_profile("p1");
  std::vector<std::string> after = left();
  // The p1 documents, new and old, are gone; the others' stay, and so do the files no host left.
  ASSERT_EQ(after.size(), 9u) << testing::PrintToString(after);
  for (const std::string& name : after) {
    EXPECT_FALSE(name.starts_with("zomet-p1.") && name != "zomet-p1.json") << name;
    EXPECT_NE(name, "zomet-p1" + old_tail);
  }
  for (const char* kept : {"zomet-p10", "zomet-p11", "zomet-p1-x", "zomet-p1~"})
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const std::string& name) {
      return name.starts_with(kept);
    })) << kept;
  EXPECT_TRUE(std::count(after.begin(), after.end(), "zomet-p1.json"));
  EXPECT_TRUE(std::count(after.begin(), after.end(), "zomet-p1-1.json"));
  EXPECT_TRUE(std::count(after.begin(), after.end(), "zomet-p10" + old_tail));

  // Every document left is still read, whatever its name's form.
  auto db = open_store();
  auto result = ingest_legacy_bridge_files(db);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Ingested 9 legacy bridge files into SQLite (9 conversations, 9 messages)");
}

// A snapshot as a host stamps it: received at `at` (ms), the conversation "C1" named `name`, with
// `unread` messages not read and one message of its own.
std::string received(const std::string& name, int unread, int64_t at) {
  return util::dump_compact(
      util::Json{{"_receivedAt", at},
                 {"platforms",
                  {{"slack",
                    {{"conversations",
                      util::Json::array(
                          {{{"conversationId", "C1"},
                            {"name", name},
                            {"unreadCount", unread},
                            {"lastActivityAt", "2024-05-01T10:00:0" + std::to_string(unread) + "Z"},
                            {"lastMessage", {{"text", name}}},
                            {"messages", util::Json::array({{{"id", name}}})}}})}}}}}});
}

// The older snapshot of one profile reaches the store after the newer one, straight or handed
// over: the conversation stays as the newer one left it, and both snapshots' messages are kept.
TEST(LeftoverFiles, a_late_snapshot_never_puts_back_what_a_newer_one_wrote) {
  const std::string old_one = received("OLD", 1, 1'000), new_one = received("NEW", 2, 2'000);
  struct Step {
    enum { straight, hand_over, read_inbox } how;
    const std::string* snapshot;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"new straight, old handed over",
       {{Step::straight, &new_one}, {Step::hand_over, &old_one}, {Step::read_inbox, nullptr}}},
      {"old handed over and read, new straight",
       {{Step::hand_over, &old_one}, {Step::read_inbox, nullptr}, {Step::straight, &new_one}}},
      {"both handed over, new first",
       {{Step::hand_over, &new_one}, {Step::hand_over, &old_one}, {Step::read_inbox, nullptr}}},
      {"both handed over, old first",
       {{Step::hand_over, &old_one}, {Step::hand_over, &new_one}, {Step::read_inbox, nullptr}}},
      {"new handed over and read, old straight",
       {{Step::hand_over, &new_one}, {Step::read_inbox, nullptr}, {Step::straight, &old_one}}},
  };
  for (const Case& c : cases) {
    TempHome home;
    auto db = open_store();
    for (const Step& step : c.steps) {
      if (step.how == Step::straight) {
        auto ingested = local_state::ingest_zomet_json(db, util::Json::parse(*step.snapshot));
        ASSERT_TRUE(ingested) << c.label << ": " << ingested.error();
      } else if (step.how == Step::hand_over) {
        ASSERT_TRUE(leave_for_application("p1", *step.snapshot)) << c.label;
      } else {
        auto read = ingest_legacy_bridge_files(db);
        ASSERT_TRUE(read) << c.label << ": " << read.error();
      }
    }
    EXPECT_EQ(scalar(db,
                     "SELECT name || ' ' || unread_count || ' ' || last_message_text || ' ' || "
                     "last_activity_at FROM conversations WHERE conversation_id = 'C1'"),
              "NEW 2 NEW 2024-05-01T10:00:02Z")
        << c.label;
    EXPECT_EQ(scalar(db,
                     "SELECT group_concat(message_id) FROM (SELECT message_id FROM messages "
                     "ORDER BY message_id)"),
              "NEW,OLD")
        << c.label;
  }
}

// Snapshots without a time (the sources of this machine) write as they always did, after a timed
// one too; a timed one of the same time as the stored one writes.
TEST(LeftoverFiles, snapshots_without_a_time_or_of_the_same_time_always_write) {
  TempHome home;
  auto db = open_store();
  auto ingest = [&](const std::string& text) {
    auto ingested = local_state::ingest_zomet_json(db, util::Json::parse(text));
    ASSERT_TRUE(ingested) << ingested.error();
  };
  auto state = [&] {
    return scalar(
        db, "SELECT name || ' ' || unread_count FROM conversations WHERE conversation_id = 'C1'");
  };
  ingest(received("NEW", 2, 2'000));
  util::Json untimed = util::Json::parse(received("PLAIN", 3, 0));
  untimed.erase("_receivedAt");
  ingest(util::dump_compact(untimed));
  EXPECT_EQ(state(), "PLAIN 3");
  ingest(received("SAME", 1, 2'000));
  EXPECT_EQ(state(), "SAME 1");
  ingest(received("OLDER", 4, 1'999));
  EXPECT_EQ(state(), "SAME 1");
  // A time that is not a whole number is no time.
  util::Json odd = util::Json::parse(received("ODD", 5, 0));
  odd["_receivedAt"] = "3000";
  ingest(util::dump_compact(odd));
  EXPECT_EQ(state(), "ODD 5");
}

}  // namespace
}  // namespace native_messaging
