#include "store/attempts.h"

#include <algorithm>
#include <array>

#include "store/statements.h"

namespace local_state {

using util::fail;
using util::Result;

namespace {

constexpr std::array<std::string_view, 6> kStateNames = {"claimed", "queued",  "handed",
                                                         "relayed", "expired", "ended"};

constexpr std::string_view kAttemptColumns =
    "id, action_id, channel, profile_id, state, outcome, created_at, queued_at, handed_at, "
    "relayed_at, ended_at";

std::string select_attempt(std::string_view tail) {
  return "SELECT " + std::string(kAttemptColumns) + " FROM action_attempts " + std::string(tail);
}

Result<Attempt> row_to_attempt(const util::sqlite::Statement& row) {
  RowReader read(row);
  Attempt attempt{read.text(),          read.text(),          read.text(),
                  read.optional_text(), read.text(),          read.optional_text(),
                  read.text(),          read.optional_text(), read.optional_text(),
                  read.optional_text(), read.optional_text()};
  return read.finish(std::move(attempt));
}

// The moment column a state stamps.
std::optional<std::string_view> moment_column(AttemptState state) {
  switch (state) {
    case AttemptState::queued:
      return "queued_at";
    case AttemptState::handed:
      return "handed_at";
    case AttemptState::relayed:
      return "relayed_at";
    default:
      return std::nullopt;
  }
}

bool listed(const std::vector<AttemptState>& states, std::string_view name) {
  for (AttemptState state : states)
    if (attempt_state_name(state) == name) return true;
  return false;
}

}  // namespace

std::string_view attempt_state_name(AttemptState state) {
  return kStateNames[static_cast<size_t>(state)];
}

Result<std::optional<Attempt>> claim_with_attempt(Connection& db, const Action& found,
                                                  std::string_view channel) {
  auto from = parse_status(found.status);
  if (!from || !status_change_allowed(*from, ActionStatus::executing)) return std::nullopt;
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  if (!transaction) return fail(transaction.error());
  auto claimed = change_action_status(db, found.id, {*from}, ActionStatus::executing);
  if (!claimed) return fail(claimed.error());
  if (!claimed->moved) return std::nullopt;
  auto id = new_ledger_id(db, "att_");
  if (!id) return fail(id.error());
  if (auto inserted = sql::run(db,
                               "INSERT INTO action_attempts (id, action_id, channel, state) "
                               "VALUES (?1, ?2, ?3, 'claimed')",
                               "Failed to record the attempt: ", *id, found.id, channel);
      !inserted)
    return fail(inserted.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return get_attempt(db, *id);
}

Result<std::optional<Attempt>> current_attempt(Connection& db, std::string_view action_id) {
  auto statement = db.prepare(select_attempt("WHERE action_id = ?1 ORDER BY rowid DESC LIMIT 1"));
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(action_id); !bound) return fail(bound.error());
  return util::sqlite::first_row(*statement, row_to_attempt);
}

Result<Attempt> get_attempt(Connection& db, std::string_view attempt_id) {
  return util::with_label(
      "Failed to load attempt: ",
      read_one_row(db, select_attempt("WHERE id = ?1"), row_to_attempt, attempt_id));
}

Result<bool> advance_attempt(Connection& db, std::string_view attempt_id,
                             std::initializer_list<AttemptState> from, AttemptState to,
                             std::string_view at, const std::optional<std::string>& profile_id) {
  auto column = moment_column(to);
  if (!column || from.size() == 0 || from.size() > 3)
    return fail("Attempt " + std::string(attempt_id) + " cannot move to " +
                std::string(attempt_state_name(to)));
  std::array<std::string_view, 3> expected;
  expected.fill(attempt_state_name(*from.begin()));
  std::transform(from.begin(), from.end(), expected.begin(), attempt_state_name);
  // The column's name is this file's own; every value is bound.
  auto moved = sql::run_counting(
      db,
      "UPDATE action_attempts SET state = ?2, " + std::string(*column) +
          " = ?3, profile_id = COALESCE(?4, profile_id) WHERE id = ?1 AND state IN (?5, ?6, ?7)",
      "Failed to update the attempt: ", attempt_id, attempt_state_name(to), at, profile_id,
      expected[0], expected[1], expected[2]);
  if (!moved) return fail(moved.error());
  return *moved == 1;
}

Result<StatusChange> end_attempt(Connection& db, std::string_view attempt_id,
                                 const AttemptEnd& end) {
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  if (!transaction) return fail(transaction.error());
  auto attempt = get_attempt(db, attempt_id);
  if (!attempt) return fail(attempt.error());
  auto current = current_attempt(db, attempt->action_id);
  if (!current) return fail(current.error());
  auto action = get_action(db, attempt->action_id);
  if (!action) return fail(action.error());
  if (!*current || (*current)->id != attempt->id || !listed(end.from, attempt->state))
    return StatusChange{false, std::move(*action)};
  auto changed = change_action_status(db, attempt->action_id, end.action_from, end.action_to,
                                      end.result, end.error);
  if (!changed) return fail(changed.error());
  if (!changed->moved) return changed;
  const AttemptState to = end.expires ? AttemptState::expired : AttemptState::ended;
  if (auto ended = sql::run(db,
                            "UPDATE action_attempts SET state = ?2, outcome = ?3, "
                            "ended_at = datetime('now') WHERE id = ?1",
                            "Failed to update the attempt: ", attempt_id, attempt_state_name(to),
                            end.outcome);
      !ended)
    return fail(ended.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return changed;
}

Result<std::vector<Attempt>> attempts_in_state(Connection& db, AttemptState state) {
  return read_rows(db, kUnlabelled,
                   "SELECT t.id, t.action_id, t.channel, t.profile_id, t.state, t.outcome, "
                   "t.created_at, t.queued_at, t.handed_at, t.relayed_at, t.ended_at "
                   "FROM action_attempts t JOIN actions a ON a.id = t.action_id "
                   "WHERE t.state = ?1 AND a.status = ?2 ORDER BY t.rowid",
                   row_to_attempt, attempt_state_name(state), status_name(ActionStatus::executing));
}

}  // namespace local_state
