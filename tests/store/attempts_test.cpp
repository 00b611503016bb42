#include "store/attempts.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;
using S = ActionStatus;
using A = AttemptState;
using E = AttemptEnd;

Action approved_send(Connection& db) {
  exec(db,
       "INSERT INTO actions (id, type, status, source_platform) "
       "VALUES ('a1', 'send', 'approved', 'slack')");
  return get_action(db, "a1").value();
}

TEST(Attempts, a_claim_makes_one_attempt_and_a_second_claim_of_the_same_reading_loses) {
  TempHome home;
  auto db = open_store();
  Action found = approved_send(db);
  auto first = claim_with_attempt(db, found, kBrowserChannel);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->id.starts_with("att_"));
  EXPECT_EQ((*first)->id.size(), 16u);
  EXPECT_EQ((*first)->state, "claimed");
  EXPECT_EQ(scalar(db, "SELECT status FROM actions"), "executing");
  auto second = claim_with_attempt(db, found, kBrowserChannel);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "the action is no longer in the status it was read in";
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM action_attempts"), "1");
}

// An answer changes the action only through the attempt under way, from the states it may end
// from; anything else leaves both as they are.
TEST(Attempts, only_the_current_attempt_ends_and_moves_its_action) {
  TempHome home;
  auto db = open_store();
  Action found = approved_send(db);
  Attempt one = *claim_with_attempt(db, found, kBrowserChannel).value();
  ASSERT_TRUE(advance_attempt(db, one.id, {A::claimed}, A::queued, "2024-05-01 10:00:00").value());
  ASSERT_TRUE(advance_attempt(db, one.id, {A::queued}, A::handed, "2024-05-01 10:00:01").value());
  EXPECT_FALSE(advance_attempt(db, one.id, {A::queued}, A::relayed, "2024-05-01 10:00:02").value())
      << "an attempt moves only from the states named";

  // The clock gives up on attempt one; the user approves again: attempt two is under way.
  auto expired = end_attempt(db, one.id,
                             E({A::handed}, {S::executing}, S::failed, "expired")
                                 .with_expires(true)
                                 .with_error(std::string("no answer")));
  ASSERT_TRUE(expired && expired->moved);
  EXPECT_EQ(get_attempt(db, one.id)->state, "expired");
  Attempt two = *claim_with_attempt(db, get_action(db, "a1").value(), kBrowserChannel).value();
  EXPECT_EQ(current_attempt(db, "a1").value()->id, two.id);

  // A late answer to attempt one changes nothing now.
  auto late = end_attempt(db, one.id, E({A::expired}, {S::failed}, S::done, "done"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->moved);
  EXPECT_EQ(late->action.status, "executing");
  EXPECT_EQ(get_attempt(db, one.id)->state, "expired");

  auto done = end_attempt(
      db, two.id, E({A::claimed}, {S::executing}, S::done, "done").with_result(std::string("m-2")));
  ASSERT_TRUE(done && done->moved);
  EXPECT_EQ(done->action.status, "done");
  EXPECT_EQ(done->action.result, std::optional<std::string>("m-2"));
  EXPECT_EQ(get_attempt(db, two.id)->state, "ended");
  EXPECT_EQ(get_attempt(db, two.id)->outcome, std::optional<std::string>("done"));
}

TEST(Attempts, the_clock_s_failure_still_takes_the_late_answer_of_its_attempt) {
  TempHome home;
  auto db = open_store();
  Attempt one = *claim_with_attempt(db, approved_send(db), kBrowserChannel).value();
  ASSERT_TRUE(end_attempt(
      db, one.id, E({A::claimed}, {S::executing}, S::failed, "expired").with_expires(true)));
  auto late = end_attempt(
      db, one.id, E({A::expired}, {S::failed}, S::done, "done").with_result(std::string("m-1")));
  ASSERT_TRUE(late && late->moved);
  EXPECT_EQ(late->action.status, "done");
  EXPECT_EQ(get_attempt(db, one.id)->state, "ended");
}

}  // namespace
}  // namespace local_state
