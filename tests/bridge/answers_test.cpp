// The rule for the browser's answers, as a table on a real store: an action with two or three
// attempts that reached the browser (the earlier ones given up on by the clock) gets its answers in
// every order. An ok anywhere makes it done; a failure fails it only when it provably answers the
// attempt under way; an answer that cannot be placed changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "bridge/browser_sends.h"
#include "support/temp_home.h"

namespace native_messaging {
namespace {

using testing_support::exec;
using testing_support::scalar;
using testing_support::TempHome;

struct Answer {
  int attempt;  // 1, 2 or 3
  bool ok;
  bool echo;  // the answer names its attempt
};

SendRecord record_of(const std::string& action, const Answer& a) {
  SendRecord record;
  record.kind = SendRecord::Kind::result;
  record.action_id = action;
  if (a.echo) record.attempt_id = action + "_" + std::to_string(a.attempt);
  record.at = "2024-05-01 10:00:00";
  record.ok = a.ok;
  if (a.ok) record.result = "m" + std::to_string(a.attempt);
  if (!a.ok) record.error = "failed " + std::to_string(a.attempt);
  return record;
}

// An action "executing" with `attempts` attempts written to the browser: the last under way, the
// others expired by the clock (the action failed each time, then approved again).
void with_attempts(local_state::Connection& db, const std::string& action, int attempts) {
  exec(db, "INSERT INTO actions (id, type, status, error) VALUES ('" + action +
               "', 'send', 'executing', 'no answer in time')");
  for (int n = 1; n <= attempts; ++n)
    exec(db,
         "INSERT INTO action_attempts (id, action_id, channel, state, handed_at, relayed_at) "
         "VALUES ('" +
             action + "_" + std::to_string(n) + "', '" + action + "', 'browser', '" +
             (n == attempts ? "relayed" : "expired") + "', datetime('now'), datetime('now'))");
}

TEST(Answers, every_order_of_the_answers_ends_the_same) {
  struct Case {
    const char* what;
    int attempts;
    std::vector<Answer> answers;
    const char* status;  // in every order
  } cases[] = {
      {"an echoed late failure, then the plain ok",
       2,
       {{1, false, true}, {2, true, false}},
       "done"},
      {"a plain failure cannot be placed among two", 2, {{1, false, false}}, "executing"},
      {"a late ok of the first proves it went out", 2, {{1, true, true}, {2, false, true}}, "done"},
      {"late failures never fail the attempt under way",
       3,
       {{1, false, true}, {2, false, true}, {3, true, true}},
       "done"},
      {"an ok anywhere wins over the current one's failure",
       3,
       {{2, true, true}, {3, false, true}, {1, false, true}},
       "done"},
      {"the current one's own failure fails it", 3, {{1, false, true}, {3, false, true}}, "failed"},
      {"plain failures change nothing", 3, {{3, false, false}, {1, false, false}}, "executing"},
      {"a plain ok settles it", 3, {{1, false, true}, {2, true, false}}, "done"},
  };
  TempHome home;
  auto db = testing_support::open_store();
  int n = 0;
  for (const Case& c : cases) {
    std::vector<size_t> order(c.answers.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      const std::string action = "act_" + std::to_string(++n);
      with_attempts(db, action, c.attempts);
      std::string shown;
      for (size_t i : order) {
        shown += std::to_string(c.answers[i].attempt) + (c.answers[i].ok ? "ok " : "failed ");
        ASSERT_TRUE(apply_send_record(db, record_of(action, c.answers[i])));
      }
      EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = '" + action + "'"), c.status)
          << c.what << ", in the order " << shown;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace native_messaging
