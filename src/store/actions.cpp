/*
 * Keeps actions as rows of one SQLite table and turns rows into records through one column list
 * and one row reader. A write runs its statement and then loads the row again, so the caller gets
 * what the store holds. A status change is checked against a fixed set of moves, then made by an
 * UPDATE that names the statuses it expects, so it changes nothing when another writer came first.
 * The send guard reads the status and updated_at that these writes leave behind.
 */
#include "store/actions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "store/record_json.h"
#include "store/statements.h"
#include "util/log.h"
#include "util/log_once.h"
#include "util/time.h"

namespace local_state {

using util::fail;
using util::Result;
using util::Status;

namespace {

constexpr std::string_view kLog = "store";

// row_to_action reads these by position, so a column added, dropped or moved here has to change
// there in the same place.
constexpr std::string_view kActionColumns =
    "id, created_by, type, source_platform, source_conversation_id, source_message_id, "
    "from_connection_id, target_kind, target_ref, payload, status, result, error, created_at, "
    "updated_at";

std::string select_action(std::string_view tail) {
  return "SELECT " + std::string(kActionColumns) + " FROM actions " + std::string(tail);
}

// Sends that count for the guard: replies and sends handed to a channel or carried out. The
// statuses are bound as the parameters numbered `first` and the one after it.
std::string counting_sends(int first) {
  // With first = 3 this ends in status IN (?3, ?4); the caller binds executing and done at those
  // two places.
  return "type IN ('reply','send') AND status IN (?" + std::to_string(first) + ", ?" +
         std::to_string(first + 1) + ")";
}

// Runs one write and then reads the action back, so the answer is what the store holds.
template <class... Values>
Result<Action> write_then_load(Connection& db, std::string_view label, std::string_view sql,
                               std::string_view id, const Values&... values) {
  // The id is bound ahead of the other values, so every statement passed in must use ?1 for the id
  // and number its own values from ?2.
  if (auto written = sql::run(db, sql, label, id, values...); !written)
    return fail(written.error());
  // SQLite does not treat an UPDATE that matches no row as an error, so an unknown id comes to
  // light here, as get_action's not_found.
  return get_action(db, id);
}

}  // namespace

util::OrderedJson to_json(const Action& a) {
  using J = util::OrderedJson;
  return J{{"id", a.id},
           {"created_by", a.created_by},
           {"type", a.type},
           {"source_platform", nullable<J>(a.source_platform)},
           {"source_conversation_id", nullable<J>(a.source_conversation_id)},
           {"source_message_id", nullable<J>(a.source_message_id)},
           {"from_connection_id", nullable<J>(a.from_connection_id)},
           {"target_kind", nullable<J>(a.target_kind)},
           {"target_ref", nullable<J>(a.target_ref)},
           {"payload", nullable<J>(a.payload)},
           {"status", status_name(a.status)},
           {"result", nullable<J>(a.result)},
           {"error", nullable<J>(a.error)},
           {"created_at", a.created_at},
           {"updated_at", a.updated_at}};
}

Result<std::string> new_ledger_id(const Connection& db, std::string_view prefix) {
  // hex() writes two upper-case digits a byte and lower() brings them to the ledger's form: the
  // bytes 0A FF 00 12 34 56 with the prefix act_ give act_0aff00123456.
  return read_one_row(
      db, "SELECT ?1 || lower(hex(randomblob(6)))",
      [](const util::sqlite::Statement& row) { return row.text(0); }, prefix);
}

// status, created_at and updated_at are not among the inserted columns, so the table's own
// defaults fill them and the caller learns them from the read-back.
Result<Action> add_action(Connection& db, std::string_view created_by, std::string_view type,
                          const NewAction& f) {
  auto id = new_ledger_id(db, "act_");
  if (!id) return fail("Failed to gen action id: " + id.error());
  return write_then_load(db, "Failed to add action: ",
                         "INSERT INTO actions (id, created_by, type, source_platform, "
                         "source_conversation_id, source_message_id, from_connection_id, "
                         "target_kind, target_ref, payload) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                         *id, created_by, type, f.source_platform, f.source_conversation_id,
                         f.source_message_id, f.from_connection_id, f.target_kind, f.target_ref,
                         f.payload);
}

Result<Action> get_action(Connection& db, std::string_view id) {
  auto found = read_one_row(db, select_action("WHERE id = ?1"), row_to_action, id);
  if (!found) return fail(found.error().code(), "Failed to load action: " + found.error());
  // The row exists but its status is unknown. It is answered like a missing row, so no caller acts
  // on an action whose place in the lifecycle cannot be told.
  if (!*found)
    return fail(util::ErrorCode::not_found, "Failed to load action: " + std::string(kNoRows));
  return std::move(**found);
}

namespace {

// Drops the rows row_to_action answered as none and keeps the order of the rest. The SQL limit
// came first: with a limit of 50 and two such rows among those read, the listing has 48 actions.
std::vector<Action> known_rows(std::vector<std::optional<Action>> rows) {
  std::vector<Action> actions;
  actions.reserve(rows.size());
  for (auto& row : rows)
    if (row) actions.push_back(std::move(*row));
  return actions;
}

}  // namespace

Result<std::vector<Action>> list_actions(Connection& db, const std::optional<ActionStatus>& status,
                                         int64_t limit) {
  auto rows = status
                  ? read_rows(db, kUnlabelled,
                              select_action("WHERE status = ?1 ORDER BY created_at DESC LIMIT ?2"),
                              row_to_action, status_name(*status), limit)
                  : read_rows(db, kUnlabelled, select_action("ORDER BY created_at DESC LIMIT ?1"),
                              row_to_action, limit);
  if (!rows) return fail(rows.error());
  return known_rows(std::move(*rows));
}

Result<std::vector<Action>> list_executing_unchanged_since(Connection& db,
                                                           std::string_view before) {
  // julianday() makes both sides numbers, so stamps in different forms compare as times; as text,
  // a space between date and time would sort before a T whatever the hours. A stamp SQLite cannot
  // read gives NULL, and its row is not listed.
  auto rows = read_rows(db, kUnlabelled,
                        select_action("WHERE status = ?2 AND julianday(updated_at) <= "
                                      "julianday(?1) ORDER BY created_at DESC"),
                        row_to_action, before, status_name(ActionStatus::executing));
  if (!rows) return fail(rows.error());
  return known_rows(std::move(*rows));
}

namespace {

// Said once per action: a listing is polled every few seconds.
void warn_unknown_status(const std::string& id, const std::string& status) {
  if (util::log::told_in_this_process().first("unknown action status:" + id))
    util::log::warn(kLog, "action {} has the unknown status \"{}\"; it is left out", id, status);
}

}  // namespace

Result<std::optional<Action>> row_to_action(const util::sqlite::Statement& row) {
  RowReader read(row);
  Action action;
  action.id = read.text();
  action.created_by = read.text();
  action.type = read.text();
  action.source_platform = read.optional_text();
  action.source_conversation_id = read.optional_text();
  action.source_message_id = read.optional_text();
  action.from_connection_id = read.optional_text();
  action.target_kind = read.optional_text();
  action.target_ref = read.optional_text();
  action.payload = read.optional_text();
  const std::string status = read.text();
  action.result = read.optional_text();
  action.error = read.optional_text();
  action.created_at = read.text();
  action.updated_at = read.text();
  auto read_back = read.finish(std::move(action));
  if (!read_back) return fail(read_back.error());
  auto parsed = parse_status(status);
  if (!parsed) {
    warn_unknown_status(read_back->id, status);
    // None and not an error, so that one row with a foreign status does not fail a whole listing.
    return std::optional<Action>();
  }
  read_back->status = *parsed;
  return std::optional<Action>(std::move(*read_back));
}

namespace {
// Indexed by the enumerator's value, so the order must be that of ActionStatus: executing is 3 and
// finds the fourth name. Stored rows hold these texts, so changing one makes existing rows
// unknown.
constexpr std::array<std::string_view, 6> kStatusNames = {"proposed",  "approved", "rejected",
                                                          "executing", "done",     "failed"};
}  // namespace

std::string_view status_name(ActionStatus status) {
  return kStatusNames[static_cast<size_t>(status)];
}

std::optional<ActionStatus> parse_status(std::string_view text) {
  for (size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return static_cast<ActionStatus>(i);
  return std::nullopt;
}

bool status_change_allowed(ActionStatus from, ActionStatus to) {
  using S = ActionStatus;
  // Staying in the same status is allowed just for approved and failed; change_action_status then
  // still writes updated_at and any result or error given.
  switch (from) {
    case S::proposed:
      return to == S::approved || to == S::executing || to == S::rejected;
    case S::approved:
      // "done" also by a browser's late ok to an earlier attempt: the message went out.
      return to == S::approved || to == S::executing || to == S::rejected || to == S::done;
    case S::executing:
      // "rejected" only for a browser command withdrawn before any host took it: never sent. The
      // way back to where the claim was taken from, for a claim that handed nothing on.
      return to == S::done || to == S::failed || to == S::rejected || to == S::proposed ||
             to == S::approved;
    case S::failed:
      // Approved again; or the browser's late answer to the attempt a time-out failed.
      return to == S::approved || to == S::executing || to == S::done || to == S::failed;
    case S::rejected:
      return to == S::approved || to == S::executing || to == S::done;
    case S::done:
      // A task or other type approved again; a sent message is refused before it gets here.
      return to == S::approved;
  }
  return false;
}

Result<StatusChange> change_action_status(Connection& db, std::string_view id,
                                          std::span<const ActionStatus> from, ActionStatus to,
                                          const std::optional<std::string>& result,
                                          const std::optional<std::string>& error) {
  // The UPDATE below has four fixed places for expected statuses. The answer_ok and reclaim rules
  // in attempts.cpp use all four.
  constexpr size_t kSlots = 4;
  if (from.size() == 0 || from.size() > kSlots)
    return fail("Action " + std::string(id) + " has no status to change from");
  // One forbidden pair refuses the whole call, even when the stored status is another one of the
  // list.
  for (ActionStatus status : from)
    if (!status_change_allowed(status, to))
      return fail("Action " + std::string(id) + " cannot go from " +
                  std::string(status_name(status)) + " to " + std::string(status_name(to)));
  // Unused slots repeat the first expected status.
  std::array<std::string_view, kSlots> expected;
  // From {failed, approved} this gives failed, approved, failed, failed; a repeated value inside
  // IN changes nothing.
  expected.fill(status_name(from.front()));
  std::transform(from.begin(), from.end(), expected.begin(), status_name);
  // Test and write are one statement: of two callers moving an action from proposed to executing,
  // the second matches no row. An absent result or error is bound as NULL, and COALESCE then keeps
  // the stored text, so this call cannot clear either.
  auto changed = sql::run_counting(
      db,
      "UPDATE actions SET status = ?2, result = COALESCE(?3, result), error = COALESCE(?4, error), "
      "updated_at = datetime('now') WHERE id = ?1 AND status IN (?5, ?6, ?7, ?8)",
      "Failed to update action: ", id, status_name(to), result, error, expected[0], expected[1],
      expected[2], expected[3]);
  if (!changed) return fail(changed.error());
  // Read back even when nothing changed: the caller then sees the status that stood in the way,
  // and an unknown id ends as an error.
  auto action = get_action(db, id);
  if (!action) return fail(action.error());
  return StatusChange{*changed == 1, std::move(*action)};
}

Result<Action> update_action_payload(Connection& db, std::string_view id,
                                     std::string_view payload) {
  return write_then_load(
      db, "Failed to update action payload: ",
      "UPDATE actions SET payload = ?2, updated_at = datetime('now') WHERE id = ?1", id, payload);
}

// An executing action counts as a send, its own row included, so the guard belongs before the
// claim: a claim made a moment earlier would itself trip the pace check.
Status can_send(Connection& db, std::string_view /*platform*/, std::string_view target_ref,
                std::string_view payload) {
  // The latest counting send in whole milliseconds since 1970; NULL when there is none. The
  // day number's rounding error is far below half a millisecond, so rounding gives the stamp
  // exactly and the gap is whole-number arithmetic. A failing read skips the pace check.
  auto last_send = read_one_row(
      db,
      "SELECT MAX(CAST(ROUND((julianday(updated_at) - 2440587.5) * 86400000) AS INTEGER)) "
      "FROM actions WHERE " +
          counting_sends(1),
      [](const util::sqlite::Statement& row) { return row.optional_integer(0); },
      status_name(ActionStatus::executing), status_name(ActionStatus::done));
  if (last_send && *last_send) {
    const int64_t now = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(util::time::now().time_since_epoch())
            .count());
    // A last send at 6000 ms and a clock at 10000 ms give a gap of 4000 and a refusal; a gap of
    // exactly 5000 passes. A stored time ahead of the clock gives a negative gap and is refused
    // too.
    if (now - **last_send < kSendSpacing.count()) return fail(std::string(kTooSoonRefusal));
  }

  // `IS NOT` makes a stored action without a target count as sent to another recipient.
  auto duplicate = read_rows(
      db, kUnlabelled,
      "SELECT 1 FROM actions WHERE " + counting_sends(3) +
          " AND payload = ?1 AND target_ref IS NOT ?2"
          " AND julianday('now') - julianday(updated_at) < 1 LIMIT 1",
      [](const util::sqlite::Statement& row) { return row.integer(0); }, payload, target_ref,
      status_name(ActionStatus::executing), status_name(ActionStatus::done));
  if (!duplicate) return fail(duplicate.error());
  // The same payload to the same target is no match, so a repeat to one recipient meets only the
  // pace check.
  if (!duplicate->empty()) return fail(std::string(kDuplicateRefusal));
  return {};
}

}  // namespace local_state
