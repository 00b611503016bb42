// Attempts: every hand-off of an action to a channel (Gmail, WhatsApp, Messages or a browser
// profile), recorded with the moments it passed. The newest attempt of an action is its current
// one. An attempt's states and the changes allowed between them are one table (kAttemptRules in
// attempts.cpp); change_attempt is the one function that changes an attempt, and it changes the
// action in the same transaction, by compare-and-set.
//
// The rule for answers: an ok for any attempt of an action proves that the message went out, so
// the action becomes "done" and every other attempt of it that still waits (claimed, queued, put
// back) is withdrawn; a failure changes only the attempt it answers, and its action only while
// that attempt is the current one, so a late failure never fails a later attempt.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/actions.h"
#include "store/open.h"
#include "util/result.h"

namespace local_state {

// Where an attempt stands.
//   claimed   the action became "executing" for it; nothing was handed on yet
//   queued    its browser command waits in the outbox
//   handed    a host took its command to write it to the browser
//   relayed   the command's frame was written whole
//   put_back  a host ended before the frame was written whole; the command waits again and the
//             clock of the attempt stands still
//   done      the channel or the browser answered ok
//   failed    the channel or the browser answered a failure, or it could not be handed on
//   expired   no answer came in time, or none can be known; the action was failed, but the
//             browser's late answer still settles it
//   withdrawn its command was taken back unsent
//   released  the claim was undone before anything was handed on
enum class AttemptState {
  claimed,
  queued,
  handed,
  relayed,
  put_back,
  done,
  failed,
  expired,
  withdrawn,
  released
};
std::string_view attempt_state_name(AttemptState state);
std::optional<AttemptState> parse_attempt_state(std::string_view text);

// The changes of an attempt; each is one row of the table.
enum class AttemptChange {
  queue,          // its command went into the outbox
  hand,           // a host took the command to write it
  relay,          // the frame's last byte was written
  put_back,       // a host gave the command back unwritten
  answer_ok,      // an ok: the message went out
  answer_failed,  // a failure that answers this attempt
  expire,         // no answer to wait for any more; "failed", a late answer still counts
  fail,           // it could not be handed on (refused, no browser, a channel's error)
  withdraw,       // its command taken back unsent (user, a forgotten browser)
  release,        // the claim undone, the action back where it was claimed from
  reclaim,        // a released attempt claimed again (a refusal that passes is retried)
};
std::string_view attempt_change_name(AttemptChange change);

// One row of the table: the attempt's states the change starts from, its state afterwards, and
// what it does to the action. The action moves from one of `action_from` to one of `action_to`
// (the caller names which); with `current_only` the change applies only to the action's current
// attempt, otherwise a change of an older attempt changes the attempt alone.
struct AttemptRule {
  AttemptChange change;
  std::vector<AttemptState> from;
  AttemptState to;
  std::vector<ActionStatus> action_from;
  std::vector<ActionStatus> action_to;
  bool current_only = true;

  bool from_includes(AttemptState state) const {
    for (AttemptState s : from)
      if (s == state) return true;
    return false;
  }
};
// The whole table, one row per change, in the order of AttemptChange.
std::span<const AttemptRule> attempt_rules();
const AttemptRule& rule_of(AttemptChange change);

// The channel of an attempt that goes to a browser profile.
inline constexpr std::string_view kBrowserChannel = "browser";

struct Attempt {
  std::string id;  // "att_" and 12 lower-case hexadecimal digits
  std::string action_id;
  std::string channel;  // "browser", "gmail", "whatsapp", "imessage"
  std::optional<std::string> profile_id;
  AttemptState state = AttemptState::claimed;
  std::optional<std::string> outcome;  // the name of the change that ended it
  std::string created_at;
  std::optional<std::string> queued_at;
  std::optional<std::string> handed_at;
  std::optional<std::string> relayed_at;
  std::optional<std::string> ended_at;
};

// Claims `found` for one carrying-out: in one transaction, "executing" by compare-and-set from the
// status `found` was read in, and its attempt "claimed": the action's current attempt again when
// it was released from the same channel (a retried refusal keeps one attempt), a new one
// otherwise. Nothing when another writer changed the action first (or its status is one a claim
// cannot start from). Error: the store's.
util::Result<std::optional<Attempt>> claim_with_attempt(Connection& db, const Action& found,
                                                        std::string_view channel);

// The attempt under way of the action (its newest); nothing when it has none.
util::Result<std::optional<Attempt>> current_attempt(Connection& db, std::string_view action_id);
util::Result<Attempt> get_attempt(Connection& db, std::string_view attempt_id);
// Every attempt of the action, oldest first.
util::Result<std::vector<Attempt>> attempts_of(Connection& db, std::string_view action_id);

// What a change carries besides its name.
struct ChangeDetails {
  std::optional<ActionStatus> action_to = {};  // required where the rule allows more than one
  std::optional<std::string> result = {};
  std::optional<std::string> error = {};
  std::optional<std::string> at = {};  // the moment (SQLite's datetime text); now when absent
  std::optional<std::string> profile_id = {};
};

// What a change came to: whether the attempt moved, whether the action moved, the action as the
// store holds it afterwards, and the other attempts an ok withdrew (their commands are to be
// taken out of the outbox).
struct AttemptOutcome {
  bool moved = false;
  bool action_moved = false;
  Action action;
  std::vector<Attempt> withdrawn;
};

// Applies `change` to the attempt by the table, in one transaction: when the attempt is in one of
// the rule's states (and, for a current-only rule, the current attempt of its action), and the
// action in one of the rule's statuses, both move; an ok also withdraws the action's other
// waiting attempts. Otherwise nothing changes, `moved` is false, and the reason is logged.
// Errors: "Attempt {id} cannot {change} to the action's {status}" (a status the rule does not
// allow, nothing written), change_action_status's, the store's.
util::Result<AttemptOutcome> change_attempt(Connection& db, std::string_view attempt_id,
                                            AttemptChange change,
                                            const ChangeDetails& details = {});

// The error of an action that an older version left "executing" with no attempt recorded.
inline constexpr std::string_view kUpgradedError =
    "Zomet was updated while this was being sent — it may or may not have gone out";

// Brings attempts written by older versions to this table, when there are any (one read
// otherwise; every process that changes attempts calls it once its store is open): an attempt ended
// as "ended" gets the state of its outcome, and an action "executing" without an attempt gets an
// "expired" one and is failed with kUpgradedError. Error: the store's (nothing changed).
util::Status upgrade_older_attempts(Connection& db);

// The attempts in `state` of actions that are "executing", oldest first.
util::Result<std::vector<Attempt>> attempts_in_state(Connection& db, AttemptState state);

}  // namespace local_state
