// The records that ended hosts hand over in the Zomet folder's "results" folder, applied by the
// application on a real store.
#include <gtest/gtest.h>

#include <set>

#include "bridge/browser_sends.h"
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
  ASSERT_TRUE(hand_over({result("act_1", "att_gone", false), result("act_1", "att_2", false),
                         result("act_2", "att_2", true)}));
  apply_handed_over(db);
  EXPECT_EQ(status("act_1"), "executing -");
  EXPECT_EQ(status("act_2"), "done M-act_2");
  EXPECT_EQ(names_in(results()), std::set<std::string>{});
}

}  // namespace
}  // namespace native_messaging
