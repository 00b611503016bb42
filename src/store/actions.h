// The agent ledger's actions: things to do in the outside world (replies, sends, delegations,
// follows, tasks) that wait for the user's approval, and the send guard that every send consults
// before it leaves the machine. An outside agent program writes rows into the same table, so the
// record reads whatever such a writer stores in the same columns.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// The six statuses an action moves through; `status_name` gives each one's stored text, the only
// place those texts are written. A row another program wrote may hold any text, which
// `parse_status` answers as none.
enum class ActionStatus { proposed, approved, rejected, executing, done, failed };
std::string_view status_name(ActionStatus status);
std::optional<ActionStatus> parse_status(std::string_view text);

struct Action {
  std::string id;
  std::string created_by;
  std::string type;
  std::optional<std::string> source_platform;
  std::optional<std::string> source_conversation_id;
  std::optional<std::string> source_message_id;
  std::optional<std::string> from_connection_id;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> payload;
  ActionStatus status = ActionStatus::proposed;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
};

// The fifteen snake_case keys in declared order, absent values as null, the status as its stored
// text.
util::OrderedJson to_json(const Action& action);
// The same, for command answers.
inline util::OrderedJson record_json(const Action& action) {
  return to_json(action);
}

// What a new action carries besides its creator and type; absent values are stored as NULL.
struct NewAction {
  std::optional<std::string> source_platform;
  std::optional<std::string> source_conversation_id;
  std::optional<std::string> source_message_id;
  std::optional<std::string> from_connection_id;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> payload;
};

// `prefix` and 12 lower-case hex digits from the store's random source ("act_", "sug_", "ep_").
// Error: SQLite's message.
util::Result<std::string> new_ledger_id(const Connection& db, std::string_view prefix);

// Inserts a "proposed" action and answers it as read back. Errors: "Failed to gen action id: {}",
// "Failed to add action: {}", get_action's.
util::Result<Action> add_action(Connection& db, std::string_view created_by, std::string_view type,
                                const NewAction& fields);

// Error: "Failed to load action: {}" ("Query returned no rows" when no row has the id, or when its
// row is one row_to_action leaves out).
util::Result<Action> get_action(Connection& db, std::string_view id);

// Newest first by created_at, at most `limit` rows read (a negative limit reads every row), only
// those of `status` when given; rows row_to_action leaves out are skipped. Error: SQLite's message
// alone.
util::Result<std::vector<Action>> list_actions(Connection& db,
                                               const std::optional<ActionStatus>& status,
                                               int64_t limit);

// The "executing" actions whose updated_at is at or before `before` (a time as SQLite reads one,
// compared as such), newest first. Error: SQLite's message alone.
util::Result<std::vector<Action>> list_executing_unchanged_since(Connection& db,
                                                                 std::string_view before);

// Reads the fifteen columns in record order. A row whose status is none of the six is outside the
// store's format: it is answered as none and warned about once per action id in this process.
util::Result<std::optional<Action>> row_to_action(const util::sqlite::Statement& row);

// The one way an action's status changes. The lifecycle of a send or follow: "proposed" →
// "approved" → "executing" (claimed, before it is handed to a channel) → "done" or "failed"; a
// claim undone before anything was handed on goes back to the status it was taken from; the
// user's reject only while it is "proposed" or "approved", or once its browser command was
// withdrawn from the outbox unsent; a "failed" or "rejected" action only through a new approval,
// except that the browser's late answer to the attempt a time-out failed may still settle it
// ("failed" → "done" or "failed"), and that a browser's ok to any attempt proves the message went
// out ("approved" or "rejected" → "done").
// Whether an action may move from `from` to `to` by these rules.
bool status_change_allowed(ActionStatus from, ActionStatus to);

// What a status change came to: whether this call moved the action, and the action as the store
// holds it afterwards (its status is what another writer left when `moved` is false).
struct StatusChange {
  bool moved = false;
  Action action;
};

// Moves the action to `to` only while its status is one of `from` (compare-and-set in one
// statement), writing the result and the error only when given, and updated_at. A row in any
// other status is left as it is and answered with `moved` false. Errors: "Action {id} cannot go
// from {from} to {to}" (a pair the rules refuse, nothing written), "Failed to update action: {}",
// get_action's.
util::Result<StatusChange> change_action_status(
    Connection& db, std::string_view id, std::span<const ActionStatus> from, ActionStatus to,
    const std::optional<std::string>& result = std::nullopt,
    const std::optional<std::string>& error = std::nullopt);
inline util::Result<StatusChange> change_action_status(
    Connection& db, std::string_view id, std::initializer_list<ActionStatus> from, ActionStatus to,
    const std::optional<std::string>& result = std::nullopt,
    const std::optional<std::string>& error = std::nullopt) {
  return change_action_status(db, id, std::span(from.begin(), from.size()), to, result, error);
}

// Replaces the payload whatever the status. Errors: "Failed to update action payload: {}",
// get_action's.
util::Result<Action> update_action_payload(Connection& db, std::string_view id,
                                           std::string_view payload);

// The shortest gap between two sends that the send guard lets through.
inline constexpr std::chrono::milliseconds kSendSpacing{5000};

// The send guard, across every platform (`platform` is not consulted). Succeeds when the send may
// go ahead; otherwise the error is the refusal: a reply or send executing or done less than
// kSendSpacing before util::time::now() (compared in whole milliseconds), or the same payload
// executing or done within a day for another target (a stored action without a target counts as
// another target). A store error of the pace check is skipped;
// one of the duplicate check is the error.
util::Status can_send(Connection& db, std::string_view platform, std::string_view target_ref,
                      std::string_view payload);

inline constexpr std::string_view kTooSoonRefusal = "Too soon since the last send — slow down.";
inline constexpr std::string_view kDuplicateRefusal =
    "Identical message already sent to another recipient — blocked (anti-spam).";

}  // namespace local_state
