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
using C = AttemptChange;

Action approved_send(Connection& db, const std::string& id = "a1") {
  exec(db,
       "INSERT INTO actions (id, type, status, source_platform) "
       "VALUES ('" +
           id + "', 'send', 'approved', 'slack')");
  return get_action(db, id).value();
}

// Puts the attempt and its action where a case starts, by hand.
void place(Connection& db, const Attempt& attempt, A state, S status) {
  exec(db, "UPDATE action_attempts SET state = '" + std::string(attempt_state_name(state)) +
               "' WHERE id = '" + attempt.id + "'");
  exec(db, "UPDATE actions SET status = '" + std::string(status_name(status)) + "' WHERE id = '" +
               attempt.action_id + "'");
}

std::string state_of(Connection& db, const std::string& attempt_id) {
  return std::string(attempt_state_name(get_attempt(db, attempt_id)->state));
}

TEST(Attempts, a_claim_makes_one_attempt_and_a_second_claim_of_the_same_reading_loses) {
  TempHome home;
  auto db = open_store();
  Action found = approved_send(db);
  auto first = claim_with_attempt(db, found, kBrowserChannel);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->id.starts_with("att_"));
  EXPECT_EQ((*first)->id.size(), 16u);
  EXPECT_EQ((*first)->state, A::claimed);
  EXPECT_EQ(scalar(db, "SELECT status FROM actions"), "executing");
  auto second = claim_with_attempt(db, found, kBrowserChannel);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "the action is no longer in the status it was read in";
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM action_attempts"), "1");
}

// A released claim (a refusal that passes) is claimed again as the same attempt: retries keep one
// row; a claim of another channel starts a new one.
TEST(Attempts, a_released_claim_is_claimed_again_as_the_same_attempt) {
  TempHome home;
  auto db = open_store();
  Attempt one = *claim_with_attempt(db, approved_send(db), kBrowserChannel).value();
  for (int retry = 0; retry < 3; ++retry) {
    auto released = change_attempt(db, one.id, C::release, {.action_to = S::approved});
    ASSERT_TRUE(released && released->moved && released->action_moved);
    auto again = claim_with_attempt(db, get_action(db, "a1").value(), kBrowserChannel);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->id, one.id);
    EXPECT_EQ((*again)->state, A::claimed);
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM action_attempts"), "1");
  ASSERT_TRUE(change_attempt(db, one.id, C::release, {.action_to = S::approved}));
  auto other = claim_with_attempt(db, get_action(db, "a1").value(), "gmail");
  ASSERT_TRUE(other && *other);
  EXPECT_NE((*other)->id, one.id);
}

// The function holds to the table: from every state a rule names the attempt moves to the rule's
// state (and the action to the rule's status); from every other state nothing changes at all.
TEST(Attempts, every_change_moves_from_exactly_the_states_its_rule_names) {
  TempHome home;
  auto db = open_store();
  int n = 0;
  for (const AttemptRule& rule : attempt_rules()) {
    for (int s = 0; s <= static_cast<int>(A::released); ++s) {
      const A from = static_cast<A>(s);
      const std::string id = "a" + std::to_string(++n);
      Attempt attempt = *claim_with_attempt(db, approved_send(db, id), kBrowserChannel).value();
      const S status = rule.action_from.front();
      place(db, attempt, from, status);
      const std::optional<S> to =
          rule.action_to.empty() ? std::nullopt : std::optional(rule.action_to.back());
      auto changed = change_attempt(db, attempt.id, rule.change, {.action_to = to});
      ASSERT_TRUE(changed) << changed.error();
      const std::string what = std::string(attempt_change_name(rule.change)) + " from " +
                               std::string(attempt_state_name(from));
      const bool allowed = rule.from_includes(from);
      EXPECT_EQ(changed->moved, allowed) << what;
      EXPECT_EQ(get_attempt(db, attempt.id)->state, allowed ? rule.to : from) << what;
      EXPECT_EQ(get_action(db, id)->status, allowed && to ? *to : status) << what;
    }
  }
}

// The semantics the table stands for, case by case: the states and the action after one change of
// the current attempt (or of an older one, where a newer attempt exists).
TEST(Attempts, changes_of_current_and_older_attempts) {
  struct Case {
    const char* what;
    C change;
    A from;
    S action;
    bool older;  // a newer attempt of the action exists
    std::optional<S> action_to;
    bool moves;
    S action_after;
  } cases[] = {
      {"an ok settles an expired attempt's failed action",
       C::answer_ok,
       A::expired,
       S::failed,
       false,
       {},
       true,
       S::done},
      {"an ok of an older attempt makes the action done",
       C::answer_ok,
       A::relayed,
       S::executing,
       true,
       {},
       true,
       S::done},
      {"an ok once the action was approved again",
       C::answer_ok,
       A::expired,
       S::approved,
       false,
       {},
       true,
       S::done},
      {"an ok of an action already done moves the attempt alone",
       C::answer_ok,
       A::relayed,
       S::done,
       true,
       {},
       true,
       S::done},
      {"a late failure of an older attempt never fails the action",
       C::answer_failed,
       A::expired,
       S::executing,
       true,
       {},
       true,
       S::executing},
      {"a failure of the current attempt fails the action",
       C::answer_failed,
       A::relayed,
       S::executing,
       false,
       {},
       true,
       S::failed},
      {"a failure never touches an action done",
       C::answer_failed,
       A::relayed,
       S::done,
       false,
       {},
       false,
       S::done},
      {"a relay of an older attempt is refused",
       C::relay,
       A::handed,
       S::executing,
       true,
       {},
       false,
       S::executing},
      {"the clock never fails an older attempt",
       C::expire,
       A::relayed,
       S::executing,
       true,
       {},
       false,
       S::executing},
      {"a put-back attempt is handed again",
       C::hand,
       A::put_back,
       S::executing,
       false,
       {},
       true,
       S::executing},
      {"a withdrawal rejects", C::withdraw, A::put_back, S::executing, false, S::rejected, true,
       S::rejected},
      {"a hand of an action no longer executing is refused",
       C::hand,
       A::queued,
       S::failed,
       false,
       {},
       false,
       S::failed},
  };
  TempHome home;
  auto db = open_store();
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "a" + std::to_string(++n);
    Attempt attempt = *claim_with_attempt(db, approved_send(db, id), kBrowserChannel).value();
    if (c.older) {
      place(db, attempt, A::expired, S::failed);
      Attempt newer = *claim_with_attempt(db, get_action(db, id).value(), kBrowserChannel).value();
      place(db, newer, A::queued, S::executing);
    }
    place(db, attempt, c.from, c.action);
    auto changed = change_attempt(db, attempt.id, c.change, {.action_to = c.action_to});
    ASSERT_TRUE(changed) << c.what << ": " << changed.error();
    EXPECT_EQ(changed->moved, c.moves) << c.what;
    EXPECT_EQ(get_action(db, id)->status, c.action_after) << c.what;
  }
}

// An ok withdraws the action's other attempts that still wait; those a host took stay as they are.
TEST(Attempts, an_ok_withdraws_the_other_waiting_attempts) {
  TempHome home;
  auto db = open_store();
  Attempt one = *claim_with_attempt(db, approved_send(db), kBrowserChannel).value();
  place(db, one, A::expired, S::failed);
  Attempt two = *claim_with_attempt(db, get_action(db, "a1").value(), kBrowserChannel).value();
  place(db, two, A::put_back, S::executing);
  auto ok = change_attempt(db, one.id, C::answer_ok, {.result = std::string("m-1")});
  ASSERT_TRUE(ok && ok->moved && ok->action_moved);
  ASSERT_EQ(ok->withdrawn.size(), 1u);
  EXPECT_EQ(ok->withdrawn[0].id, two.id);
  EXPECT_EQ(state_of(db, one.id), "done");
  EXPECT_EQ(state_of(db, two.id), "withdrawn");
  EXPECT_EQ(get_action(db, "a1")->result, std::optional<std::string>("m-1"));
  EXPECT_FALSE(change_attempt(db, two.id, C::hand)->moved) << "a withdrawn attempt is never sent";
}

// A status the rule does not allow is a caller's mistake: an error, and nothing written.
TEST(Attempts, an_action_status_outside_the_rule_is_an_error) {
  TempHome home;
  auto db = open_store();
  Attempt one = *claim_with_attempt(db, approved_send(db), kBrowserChannel).value();
  auto changed = change_attempt(db, one.id, C::release, {.action_to = S::done});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Attempt " + one.id + " cannot release to the action's done");
  EXPECT_FALSE(change_attempt(db, one.id, C::release)) << "release names where the action goes";
  EXPECT_EQ(state_of(db, one.id), "claimed");
}

// The store written by an earlier version: attempts ended in one state "ended", and an action
// claimed before attempts were recorded. Opening it gives every ending its own state, and the
// claimed send an attempt that cannot be known any more, with the action failed by a text that
// says so; a browser's late answer still settles it. Opening again changes nothing more.
TEST(Attempts, opening_an_older_store_gives_every_action_an_attempt_in_a_known_state) {
  TempHome home;
  {
    auto db = open_store();
    exec(db,
         "INSERT INTO actions (id, type, status, source_platform) VALUES "
         "('old_browser', 'send', 'executing', 'slack'), "
         "('old_direct', 'reply', 'executing', 'whatsapp'), "
         "('ended', 'send', 'done', 'slack'), ('agent_task', 'task', 'executing', NULL); "
         "INSERT INTO action_attempts (id, action_id, channel, state, outcome) VALUES "
         "('att_1', 'ended', 'browser', 'ended', 'withdrawn'), "
         "('att_2', 'ended', 'browser', 'ended', 'not sent'), "
         "('att_3', 'ended', 'browser', 'ended', 'done')");
  }
  for (int open = 0; open < 2; ++open) {
    auto db = open_store();
    ASSERT_TRUE(upgrade_older_attempts(db));
    EXPECT_EQ(scalar(db,
                     "SELECT group_concat(state, ' ') FROM (SELECT state FROM "
                     "action_attempts WHERE action_id = 'ended' ORDER BY id)"),
              "withdrawn failed done");
    for (const char* id : {"old_browser", "old_direct"}) {
      const std::string where = std::string(" WHERE id = '") + id + "'";
      EXPECT_EQ(scalar(db, "SELECT status || ' / ' || error FROM actions" + where),
                "failed / Zomet was updated while this was being sent — it may or may not have "
                "gone out")
          << id;
      auto attempt = current_attempt(db, id);
      ASSERT_TRUE(attempt && *attempt) << id;
      EXPECT_EQ((*attempt)->state, A::expired);
      EXPECT_EQ((*attempt)->channel, std::string(id) == "old_direct" ? "whatsapp" : "browser");
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM action_attempts"), "5");
    EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = 'agent_task'"), "executing")
        << "a type this system never carries out is the outside program's own";
  }
  auto db = open_store();
  auto late = change_attempt(db, current_attempt(db, "old_browser").value()->id, C::answer_ok);
  ASSERT_TRUE(late && late->moved);
  EXPECT_EQ(get_action(db, "old_browser")->status, ActionStatus::done);
}

}  // namespace
}  // namespace local_state
