#include "bridge/leftover_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"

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

TEST(LeftoverFiles, the_first_broken_file_stops_the_run_and_stays_with_all_later_files) {
  TempHome home;
  auto db = open_store();
  const fs::path inbox = home.path() / "inbox";
  write(inbox / "zomet-a.json", snapshot("a", 1));
  write(inbox / "zomet-b.json", "{not json");
  write(inbox / "zomet-c.json", snapshot("c", 1));
  auto result = ingest_legacy_bridge_files(db);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Failed to parse " + (inbox / "zomet-b.json").string() + ": ", 0),
            0u)
      << result.error();
  EXPECT_FALSE(fs::exists(inbox / "zomet-a.json"));
  EXPECT_TRUE(fs::exists(inbox / "zomet-b.json"));
  EXPECT_TRUE(fs::exists(inbox / "zomet-c.json"));
  EXPECT_EQ(scalar(db, "SELECT group_concat(conversation_id) FROM conversations"), "a");

  // A file nesting past the limit is as unreadable as any other that is not JSON.
  write(inbox / "zomet-b.json", R"({"platforms":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto deep = ingest_legacy_bridge_files(db);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "Failed to parse " + (inbox / "zomet-b.json").string() +
                              ": nested deeper than 512 levels");
  EXPECT_TRUE(fs::exists(inbox / "zomet-c.json"));

  // Invalid UTF-8 cannot be read as text.
  fs::remove(inbox / "zomet-b.json");
  write(inbox / "zomet-b.json", "\xff\xfe");
  auto unreadable = ingest_legacy_bridge_files(db);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(
      unreadable.error().rfind("Failed to read " + (inbox / "zomet-b.json").string() + ": ", 0), 0u)
      << unreadable.error();
  EXPECT_TRUE(fs::exists(inbox / "zomet-c.json"));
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
