// Attempts: every hand-off of an action to a channel (Gmail, WhatsApp, Messages or a browser
// profile), recorded with the moments it passed: claimed (the action became "executing"), queued
// for the browser, handed to it (a host began writing its frame) and relayed (the frame's last
// byte written). The newest attempt of an action is the one under way; an answer changes the
// action only through it, so a late answer to an earlier attempt changes nothing.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/actions.h"
#include "store/open.h"
#include "util/result.h"

namespace local_state {

// Where an attempt stands. "expired": the browser did not answer in time and the action was
// failed, but the browser's late answer may still settle it. "ended": it is over.
enum class AttemptState { claimed, queued, handed, relayed, expired, ended };
std::string_view attempt_state_name(AttemptState state);

// The channel of an attempt that goes to a browser profile.
inline constexpr std::string_view kBrowserChannel = "browser";

struct Attempt {
  std::string id;  // "att_" and 12 lower-case hexadecimal digits
  std::string action_id;
  std::string channel;  // "browser", "gmail", "whatsapp", "imessage"
  std::optional<std::string> profile_id;
  std::string state;
  std::optional<std::string> outcome;
  std::string created_at;
  std::optional<std::string> queued_at;
  std::optional<std::string> handed_at;
  std::optional<std::string> relayed_at;
  std::optional<std::string> ended_at;

  bool is(AttemptState s) const { return state == attempt_state_name(s); }
};

// Claims `found` for one carrying-out: in one transaction, "executing" by compare-and-set from the
// status `found` was read in, and a new "claimed" attempt of the channel. Nothing when another
// writer changed the action first (or its status is one a claim cannot start from). Error: the
// store's.
util::Result<std::optional<Attempt>> claim_with_attempt(Connection& db, const Action& found,
                                                        std::string_view channel);

// The attempt under way of the action (its newest); nothing when it has none.
util::Result<std::optional<Attempt>> current_attempt(Connection& db, std::string_view action_id);
util::Result<Attempt> get_attempt(Connection& db, std::string_view attempt_id);

// Moves the attempt to `to` while it is in one of `from`, stamping `to`'s moment ("queued",
// "handed" or "relayed") with `at` (SQLite's datetime text) and, when given, the profile it went
// to. Answers whether it moved. Error: the store's.
util::Result<bool> advance_attempt(Connection& db, std::string_view attempt_id,
                                   std::initializer_list<AttemptState> from, AttemptState to,
                                   std::string_view at,
                                   const std::optional<std::string>& profile_id = std::nullopt);

// How an attempt ends and what it does to its action.
struct AttemptEnd {
  AttemptEnd(std::vector<AttemptState> from_states, std::vector<ActionStatus> action_from_statuses,
             ActionStatus to, std::string_view outcome_text)
      : from(std::move(from_states)),
        action_from(std::move(action_from_statuses)),
        action_to(to),
        outcome(outcome_text) {}
  AttemptEnd&& with_expires(bool value) && {
    expires = value;
    return std::move(*this);
  }
  AttemptEnd&& with_result(std::optional<std::string> value) && {
    result = std::move(value);
    return std::move(*this);
  }
  AttemptEnd&& with_error(std::optional<std::string> value) && {
    error = std::move(value);
    return std::move(*this);
  }

  std::vector<AttemptState> from;  // the attempt's states it may end from
  std::vector<ActionStatus> action_from;
  ActionStatus action_to;
  std::string_view outcome;  // "done", "failed", "withdrawn", "released", "not sent", ...
  bool expires = false;      // "expired" rather than "ended": a late answer may still settle it
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// In one transaction: only while the attempt is its action's current one and in one of
// `end.from`, and the action in one of `end.action_from`, the action moves to `end.action_to`
// (result and error written when given) and the attempt ends with `end.outcome`. Otherwise
// nothing changes and `moved` is false. Errors: change_action_status's, the store's.
util::Result<StatusChange> end_attempt(Connection& db, std::string_view attempt_id,
                                       const AttemptEnd& end);

// The attempts in `state` of actions that are "executing", oldest first.
util::Result<std::vector<Attempt>> attempts_in_state(Connection& db, AttemptState state);

}  // namespace local_state
