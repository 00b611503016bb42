// The records that hosts keep in the Zomet folder's "results" folder, applied by the
// application on a real store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include "bridge/browser_sends.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace native_messaging {
namespace {

using testing_support::exec;
using testing_support::scalar;
using testing_support::TempHome;
namespace files = util::files;
namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::path& entry : files::folder_entries(folder))
    names.insert(entry.filename().string());
  return names;
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SendRecord result(const std::string& action, const std::string& attempt, bool ok) {
  SendRecord record;
  record.kind = SendRecord::Kind::result;
  record.action_id = action;
  record.attempt_id = attempt;
  record.at = "2024-05-01 10:00:00";
  record.ok = ok;
  record.result = "M-" + action;
  return record;
}

// Records a host kept and did not apply: their files wait for the application.
void kept_by_a_host(const std::vector<SendRecord>& records) {
  SendJournal journal;
  for (const SendRecord& record : records) journal.keep(record);
}

class HandedOver : public testing::Test {
 protected:
  HandedOver() : db(testing_support::open_store()) {
    for (const char* n : {"1", "2"})
      exec(db, std::string("INSERT INTO actions (id, type, status) VALUES ('act_") + n +
                   "', 'send', 'executing'); INSERT INTO action_attempts (id, action_id, channel, "
                   "state, handed_at) VALUES ('att_" +
                   n + "', 'act_" + n + "', 'browser', 'relayed', datetime('now'))");
  }
  std::string status(const std::string& id) {
    return scalar(
        db, "SELECT status || ' ' || IFNULL(result, '-') FROM actions WHERE id = '" + id + "'");
  }
  fs::path results() const { return home.path() / "results"; }

  TempHome home;
  local_state::Connection db;
};

// Records naming an attempt the store does not know, or another action's attempt, change nothing
// and hold nothing up: the records after them are applied and the file is gone.
TEST_F(HandedOver, records_the_store_cannot_place_change_nothing_and_the_file_goes) {
  kept_by_a_host({result("act_1", "att_gone", false), result("act_1", "att_2", false),
                  result("act_2", "att_2", true)});
  apply_handed_over(db);
  EXPECT_EQ(status("act_1"), "executing -");
  EXPECT_EQ(status("act_2"), "done M-act_2");
  EXPECT_EQ(names_in(results()), std::set<std::string>{});
}

// What cannot be read or parsed is set aside, never deleted unread; what is not a regular file is
// left alone and told once; the file that is fine is applied.
TEST_F(HandedOver, unreadable_files_are_set_aside_and_other_entries_left_alone) {
  ASSERT_TRUE(files::create_dirs(results()));
  struct Unreadable {
    const char* name;
    std::string content;
    const char* failed;  // the log line: this, the path, then the reason
    const char* reason;
  } unreadable[] = {
      {"broken.json", "[{", "Failed to parse ", ": parse error"},
      {"latin.json", "\xff\xfe", "Failed to read ", ": stream did not contain valid UTF-8"},
      {"object.json", "{}", "Failed to parse ", ": not a list of records"},
  };
  for (const Unreadable& u : unreadable)
    ASSERT_TRUE(files::write_atomic(results() / u.name, u.content));
  ASSERT_EQ(::mkfifo((results() / "fifo.json").c_str(), 0600), 0);
  const fs::path outside = home.path() / "outside.json";
  ASSERT_TRUE(files::write_atomic(outside, "[]"));
  fs::create_symlink(outside, results() / "link.json");
  kept_by_a_host({result("act_1", "att_1", true)});

  testing_support::LogCapture log;
  apply_handed_over(db);
  apply_handed_over(db);
  EXPECT_EQ(status("act_1"), "done M-act_1");
  EXPECT_EQ(names_in(results()),
            (std::set<std::string>{"broken.json.unreadable", "fifo.json", "latin.json.unreadable",
                                   "link.json", "object.json.unreadable"}));
  for (const Unreadable& u : unreadable) {
    EXPECT_EQ(bytes_of(results() / (std::string(u.name) + ".unreadable")), u.content) << u.name;
    EXPECT_EQ(log.count(u.failed + (results() / u.name).string() + u.reason), 1u) << u.name;
  }
  for (const char* left : {"fifo.json", "link.json"})
    EXPECT_EQ(log.count((results() / left).string() + " is not a regular file; it is left alone"),
              1u)
        << left;
  EXPECT_EQ(fs::symlink_status(results() / "fifo.json").type(), fs::file_type::fifo);
  EXPECT_EQ(files::read_text(outside, util::files::FileKind::document).value_or(""), "[]");
}

}  // namespace
}  // namespace native_messaging
