#include "bridge/leftover_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "util/folder.h"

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

}  // namespace
}  // namespace native_messaging
