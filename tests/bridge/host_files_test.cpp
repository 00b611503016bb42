#include "bridge/host_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/time.h"

namespace native_messaging {
namespace {

using testing_support::TempHome;
namespace files = util::files;

util::Json read_json(const fs::path& path) {
  auto text = files::read_text(path, util::files::FileKind::document);
  if (!text) return nullptr;
  return util::parse_json(*text).value_or(nullptr);
}

void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(files::create_dirs(path.parent_path()));
  ASSERT_TRUE(files::write_atomic(path, text));
}

TEST(SanitizeProfile, keeps_letters_digits_dash_and_underscore_of_any_script) {
  struct Case {
    const char* id;
    const char* expected;
  } cases[] = {
      {"", "default"},           {"../..//.", "default"},
      {"Profile 1", "Profile1"}, {"Élan-ß_日本語9", "Élan-ß_日本語9"},
      {"a/b.c", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_profile(c.id), c.expected) << c.id;
}

TEST(TouchInstance, writes_eight_members_pretty_printed_and_keeps_earlier_values) {
  TempHome home;
  util::time::set_now_for_tests(util::time::parse_rfc3339("2024-05-01T10:00:00Z"));
  touch_instance("p1", "Work", "1.2.3", true);
  fs::path path = instance_path("p1");
  auto first = read_json(path);
  EXPECT_EQ(files::read_text(path, util::files::FileKind::document).value(),
            util::dump_pretty(first));
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(first["connectedAt"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(first["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(first["slackWorkspaces"], nullptr);

  // The extension reports workspaces; another member appears that the record does not keep.
  first["slackWorkspaces"] = util::Json::array({"T1"});
  first["extra"] = true;
  write(path, util::dump_pretty(first));

  util::time::set_now_for_tests(util::time::parse_rfc3339("2024-05-01T10:05:00Z"));
  touch_instance("p1", std::nullopt, std::nullopt, false);
  auto second = read_json(path);
  EXPECT_EQ(second, (util::Json{{"connectedAt", "2024-05-01T10:00:00+00:00"},
                                {"lastSeen", "2024-05-01T10:05:00+00:00"},
                                {"online", false},
                                {"pid", static_cast<int64_t>(::getpid())},
                                {"profileId", "p1"},
                                {"profileName", "Work"},
                                {"slackWorkspaces", {"T1"}},
                                {"version", "1.2.3"}}));
}

TEST(TouchInstance, unreadable_earlier_record_starts_fresh_with_nulls) {
  TempHome home;
  write(instance_path("p"), "{not json");
  touch_instance("p", std::nullopt, std::nullopt, true);
  auto record = read_json(instance_path("p"));
  EXPECT_EQ(record["profileName"], nullptr);
  EXPECT_EQ(record["version"], nullptr);
  EXPECT_TRUE(record["connectedAt"].is_string());
}

TEST(ListInstances, stale_missing_and_unreadable_last_seen_are_offline) {
  TempHome home;
  auto now = *util::time::parse_rfc3339("2024-05-01T10:00:46Z");
  util::time::set_now_for_tests(now);
  struct Case {
    const char* name;
    util::Json last_seen;
    bool online;
  } cases[] = {
      {"fresh45", "2024-05-01T10:00:01Z", true},
      {"stale46", "2024-05-01T10:00:00Z", false},
      {"future", "2024-05-01T11:00:00Z", true},
      {"far_future", "9999-12-31T23:59:59Z", true},
      {"far_past", "1600-01-01T00:00:00Z", false},
      {"year10000", "10000-01-01T00:00:00Z", false},
      {"missing", nullptr, false},
      {"garbled", "yesterday", false},
      {"number", 12, false},
  };
  for (const auto& c : cases) {
    util::Json record = {{"profileId", c.name}, {"online", true}};
    if (!c.last_seen.is_null()) record["lastSeen"] = c.last_seen;
    write(instances_dir() / (std::string(c.name) + ".json"), util::dump_pretty(record));
  }
  write(instances_dir() / "upper.JSON", R"({"profileId":"upper"})");
  write(instances_dir() / "old.json.bak", R"({"profileId":"old"})");
  write(instances_dir() / "broken.json", "{");
  write(instances_dir() / "list.json", "[1,2]");

  std::map<std::string, bool> online;
  int arrays = 0;
  for (const auto& value : list_instances()) {
    if (value.is_array()) {
      ++arrays;
      continue;
    }
    online[value["profileId"]] = value["online"];
  }
  EXPECT_EQ(arrays, 1);
  ASSERT_EQ(online.size(), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(online[c.name], c.online) << c.name;
}

// Only regular files are records: a link (to a record outside the Zomet folder, or to another
// record), a FIFO or a folder under a record's name is left out with a log line, and an
// "instances" folder that is a link is not read.
TEST(ListInstances, links_fifos_and_folders_are_left_out_with_a_log_line) {
  TempHome outside;
  TempHome home;
  testing_support::LogCapture log;
  write(outside.path() / "secret.json", R"({"profileId":"secret"})");
  write(instances_dir() / "p1.json", R"({"profileId":"p1"})");
  fs::create_symlink(outside.path() / "secret.json", instances_dir() / "link.json");
  fs::create_symlink("p1.json", instances_dir() / "same.json");
  ASSERT_EQ(::mkfifo((instances_dir() / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(instances_dir() / "folder.json");
  auto listed = list_instances();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["profileId"], "p1");
  for (const char* name : {"link.json", "same.json", "fifo.json", "folder.json"})
    EXPECT_EQ(
        log.count((instances_dir() / name).string() + " is not a regular file; it is left alone"),
        1u)
        << name;

  fs::remove_all(instances_dir());
  fs::create_directory_symlink(outside.path(), instances_dir());
  EXPECT_TRUE(list_instances().empty());
}

// A record is read only from a regular file beneath the Zomet folder, at once whatever stands
// under its name.
TEST(ReadJsonFile, only_a_regular_file_in_the_zomet_folder_is_read) {
  TempHome outside;
  TempHome home;
  write(outside.path() / "secret.json", R"({"profileName":"secret"})");
  write(instances_dir() / "p1.json", R"({"profileId":"p1"})");
  fs::create_symlink(outside.path() / "secret.json", instances_dir() / "link.json");
  ASSERT_EQ(::mkfifo((instances_dir() / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(instances_dir() / "folder.json");
  EXPECT_EQ(read_json_file(instances_dir() / "p1.json"), (util::Json{{"profileId", "p1"}}));
  for (const char* name : {"link.json", "fifo.json", "folder.json", "missing.json"})
    EXPECT_EQ(read_json_file(instances_dir() / name), std::nullopt) << name;
}

TEST(ListInstances, missing_folder_gives_empty_list) {
  TempHome home;
  EXPECT_TRUE(list_instances().empty());
  EXPECT_EQ(list_extension_instances(), util::Json::array());
}

// An append goes in place, on a line of its own, and readers see the window of newest lines.
TEST(AppendJsonl, appends_in_place_and_readers_see_the_window) {
  TempHome home;
  fs::path log = home.path() / "logs" / "x.jsonl";
  write(log, "keep-me-not\r\n\n{\"n\":0}");
  append_jsonl(log, {{"n", 1}}, 3);
  EXPECT_EQ(files::read_text(log, util::files::FileKind::document).value(),
            "keep-me-not\r\n\n{\"n\":0}\n{\"n\":1}\n");
  EXPECT_EQ(newest_lines(files::read_text(log, util::files::FileKind::document).value(), 3),
            "\n{\"n\":0}\n{\"n\":1}\n");

  for (int i = 0; i < 400; ++i) append_activity({{"i", i}});
  append_activity({{"i", 400}});
  util::Json seen = recent_activity(1000);
  ASSERT_EQ(seen.size(), 400u);
  EXPECT_EQ(seen.front(), (util::Json{{"i", 400}}));
  EXPECT_EQ(seen.back(), (util::Json{{"i", 1}}));
  EXPECT_EQ(files::read_text(activity_log_path(), util::files::FileKind::document).value().back(),
            '\n');
}

// The log is read and written whole only when an append carries it past a trim step, and then
// cut back to its window: it never grows past the window and one step, plus a line.
TEST(AppendJsonl, a_log_is_cut_back_to_its_window_once_a_trim_step) {
  TempHome home;
  const fs::path log = home.path() / "x.jsonl";
  const std::string pad(1000, 'x');
  uintmax_t largest = 0;
  // A rewrite puts a new file in place; an append in place keeps the file.
  size_t rewrites = 0;
  ino_t file = 0;
  constexpr int kAppends = 600;
  for (int i = 0; i < kAppends; ++i) {
    append_jsonl(log, {{"i", i}, {"pad", pad}}, 3);
    largest = std::max(largest, fs::file_size(log));
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    if (i > 0 && info.st_ino != file) ++rewrites;
    file = info.st_ino;
  }
  const size_t line = util::dump_compact(util::Json{{"i", 999}, {"pad", pad}}).size() + 1;
  EXPECT_LE(largest, 3 * line + kTrimStep + line);
  // One rewrite for each trim: kAppends lines of about a KiB cross two steps.
  EXPECT_EQ(rewrites, kAppends * line / kTrimStep);
  auto lines = read_lines(log);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_LT(lines.size(), static_cast<size_t>(kAppends));
  EXPECT_EQ(util::Json::parse(lines.back())["i"], kAppends - 1);
  EXPECT_EQ(util::Json::parse(lines[lines.size() - 3])["i"], kAppends - 3);
}

// A record whose line would pass the limit is left out whole, with a log line; one at the limit
// is written.
TEST(AppendJsonl, a_record_longer_than_a_line_may_be_is_left_out) {
  TempHome home;
  testing_support::LogCapture captured;
  const fs::path log = home.path() / "x.jsonl";
  // {"p":"…"} is 8 bytes besides the padding.
  auto record = [](size_t bytes) { return util::Json{{"p", std::string(bytes - 8, 'x')}}; };
  append_jsonl(log, record(kMaxLogLine), 200);
  append_jsonl(log, record(kMaxLogLine + 1), 200);
  append_jsonl(log, record(8 << 20), 200);
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxLogLine);
  for (size_t bytes : {kMaxLogLine + 1, size_t{8 << 20}})
    EXPECT_EQ(captured.count("a record of " + std::to_string(bytes) + " bytes is left out of " +
                             log.string() + ": a line holds at most 65536 bytes"),
              1u);
}

// What stands under the log's or its lock's name is never written through and holds no append
// up: a link or a FIFO at the log takes nothing, a FIFO at the lock leaves the append unserialised.
TEST(AppendJsonl, a_link_or_fifo_under_the_log_or_its_lock_holds_nothing_up) {
  TempHome outside;
  TempHome home;
  write(outside.path() / "target", "outside\n");
  const fs::path log = home.path() / "x.jsonl";
  const fs::path lock = home.path() / ".x.jsonl.lock";
  struct Case {
    const char* what;
    std::function<void()> plant;
    size_t lines;  // in the log afterwards
  } cases[] = {
      {"a link at the log", [&] { fs::create_symlink(outside.path() / "target", log); }, 0},
      {"a FIFO at the log", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, 0},
      {"a FIFO at the lock", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, 1},
      {"a link at the lock", [&] { fs::create_symlink(outside.path() / "target", lock); }, 1},
  };
  for (const Case& c : cases) {
    fs::remove(log);
    fs::remove(lock);
    c.plant();
    append_jsonl(log, {{"n", 1}}, 200);
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(log)) ? read_lines(log).size() : 0u, c.lines)
        << c.what;
  }
  EXPECT_EQ(
      files::read_text(outside.path() / "target", util::files::FileKind::document).value_or(""),
      "outside\n");
}

TEST(RecentActivity, newest_first_with_unparsable_lines_dropped) {
  TempHome home;
  std::string text;
  for (int i = 0; i < 50; ++i)
    text += (i == 45 || i == 47 || i == 49) ? "oops\n" : "{\"i\":" + std::to_string(i) + "}\n";
  write(activity_log_path(), text);

  util::Json all = recent_activity(std::nullopt);
  EXPECT_EQ(all.size(), 37u);
  EXPECT_EQ(all[0], (util::Json{{"i", 48}}));
  EXPECT_EQ(recent_activity(0), util::Json::array());
  EXPECT_EQ(recent_activity(2), (util::Json{{{"i", 48}}}));
  EXPECT_EQ(recent_activity(1000).size(), 47u);
}

TEST(RecentActivity, missing_log_is_empty) {
  TempHome home;
  EXPECT_EQ(recent_activity(std::nullopt), util::Json::array());
}

}  // namespace
}  // namespace native_messaging
