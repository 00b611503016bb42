/*
 * Records each try at carrying out an action as a row of its own, and moves that row and the
 * action together by a fixed table of rules. claim_with_attempt marks the action executing and
 * gives it an attempt; change_attempt then takes the attempt through its states, checking and
 * writing inside one write transaction. The attempt with the highest rowid is the current one,
 * which decides whether a change may touch the action. Rows in the state 'ended' must pass through
 * upgrade_older_attempts first, since the row reader refuses them.
 */
#include "store/attempts.h"

#include <algorithm>
#include <array>

#include "store/statements.h"
#include "util/log.h"

namespace local_state {

using util::fail;
using util::Result;

namespace {

using A = AttemptState;
using C = AttemptChange;
using S = ActionStatus;

constexpr const char* kLog = "store";

// Indexed by AttemptState's value, so the order must follow that enum's declaration. The state
// column stores these texts, so changing one makes existing rows unreadable.
constexpr std::array<std::string_view, 10> kStateNames = {
    "claimed", "queued", "handed",  "relayed",   "put_back",
    "done",    "failed", "expired", "withdrawn", "released"};

// Indexed by AttemptChange's value, in the same order as the rows of kAttemptRules.
constexpr std::array<std::string_view, 11> kChangeNames = {
    "queue",  "hand", "relay",    "put_back", "answer_ok", "answer_failed",
    "expire", "fail", "withdraw", "release",  "reclaim"};

// The table. A row's `action_to` empty: the action must stand in `action_from` and stays there.
const std::array<AttemptRule, 11> kAttemptRules = {{
    {C::queue, {A::claimed}, A::queued, {S::executing}, {}},
    // A claimed attempt is handed when the application ended before recording it queued.
    {C::hand, {A::claimed, A::queued, A::put_back}, A::handed, {S::executing}, {}},
    {C::relay, {A::handed}, A::relayed, {S::executing}, {}},
    {C::put_back, {A::handed}, A::put_back, {S::executing}, {}},
    // Any attempt's ok: the message went out, whatever became of the action meanwhile.
    {C::answer_ok,
     {A::claimed, A::queued, A::handed, A::relayed, A::put_back, A::expired},
     A::done,
     {S::executing, S::failed, S::approved, S::rejected},
     {S::done},
     false},
    // A failure ends the attempt it answers; the action only while that attempt is current.
    {C::answer_failed,
     {A::claimed, A::queued, A::handed, A::relayed, A::put_back, A::expired},
     A::failed,
     {S::executing, S::failed},
     {S::failed},
     false},
    {C::expire,
     {A::claimed, A::queued, A::handed, A::relayed, A::put_back},
     A::expired,
     {S::executing},
     {S::failed}},
    {C::fail, {A::claimed, A::queued, A::put_back}, A::failed, {S::executing}, {S::failed}},
    {C::withdraw,
     {A::claimed, A::queued, A::put_back},
     A::withdrawn,
     {S::executing},
     {S::failed, S::rejected}},
    {C::release,
     {A::claimed},
     A::released,
     {S::executing},
     {S::proposed, S::approved, S::failed, S::rejected}},
    {C::reclaim,
     {A::released},
     A::claimed,
     {S::proposed, S::approved, S::failed, S::rejected},
     {S::executing}},
}};

// The states an ok withdraws the other attempts of its action from: those whose command has not
// gone to a browser.
constexpr std::array<A, 3> kWaiting = {A::claimed, A::queued, A::put_back};

// row_to_attempt reads these by position, and attempts_in_state spells out the same columns with a
// table prefix, so a change here has to be made in all three places.
constexpr std::string_view kAttemptColumns =
    "id, action_id, channel, profile_id, state, outcome, created_at, queued_at, handed_at, "
    "relayed_at, ended_at";

std::string select_attempt(std::string_view tail) {
  return "SELECT " + std::string(kAttemptColumns) + " FROM action_attempts " + std::string(tail);
}

Result<Attempt> row_to_attempt(const util::sqlite::Statement& row) {
  RowReader read(row);
  Attempt attempt;
  attempt.id = read.text();
  attempt.action_id = read.text();
  attempt.channel = read.text();
  attempt.profile_id = read.optional_text();
  const std::string state = read.text();
  attempt.outcome = read.optional_text();
  attempt.created_at = read.text();
  attempt.queued_at = read.optional_text();
  attempt.handed_at = read.optional_text();
  attempt.relayed_at = read.optional_text();
  attempt.ended_at = read.optional_text();
  auto read_back = read.finish(std::move(attempt));
  if (!read_back) return read_back;
  auto parsed = parse_attempt_state(state);
  // An error, where row_to_action answers none. One such row fails every read that includes it,
  // and so any change to an attempt of the same action, because change_attempt loads them all.
  if (!parsed) return fail("Attempt " + read_back->id + " has an unknown state: " + state);
  read_back->state = *parsed;
  return read_back;
}

// The moment column a state stamps, when it stamps one.
std::optional<std::string_view> moment_column(A state) {
  // Putting an attempt back stamps nothing, so handed_at keeps the time of the last hand-over.
  // write_state takes ended_at as the sign that an outcome is due.
  switch (state) {
    case A::queued:
      return "queued_at";
    case A::handed:
      return "handed_at";
    case A::relayed:
      return "relayed_at";
    case A::done:
    case A::failed:
    case A::expired:
    case A::withdrawn:
    case A::released:
      return "ended_at";
    case A::claimed:
    case A::put_back:
      break;
  }
  return std::nullopt;
}

template <class List, class T>
bool listed(const List& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Writes the attempt's new state and its moment; the name of a change that ends it is its outcome.
util::Status write_state(Connection& db, const Attempt& attempt, const AttemptRule& rule,
                         const ChangeDetails& details) {
  const std::string at = details.at.value_or("");
  auto column = moment_column(rule.to);
  const bool ends = column == "ended_at";
  // The column's name is this file's own; every value is bound. An empty moment is now.
  std::string sql = "UPDATE action_attempts SET state = ?2, profile_id = COALESCE(?3, profile_id)";
  if (column) sql += ", " + std::string(*column) + " = COALESCE(NULLIF(?4, ''), datetime('now'))";
  if (ends) sql += ", outcome = ?5";
  // ?6 is in every variant of the text, so SQLite counts six parameters, and ?4 and ?5 can be
  // bound even when the clauses that use them were left out.
  sql += " WHERE id = ?1 AND state = ?6";
  auto written = sql::run_counting(
      db, sql, "Failed to update the attempt: ", attempt.id, attempt_state_name(rule.to),
      details.profile_id, at, attempt_change_name(rule.change), attempt_state_name(attempt.state));
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

std::string_view attempt_state_name(AttemptState state) {
  return kStateNames[static_cast<size_t>(state)];
}

std::optional<AttemptState> parse_attempt_state(std::string_view text) {
  for (size_t i = 0; i < kStateNames.size(); ++i)
    if (kStateNames[i] == text) return static_cast<AttemptState>(i);
  return std::nullopt;
}

std::string_view attempt_change_name(AttemptChange change) {
  return kChangeNames[static_cast<size_t>(change)];
}

std::span<const AttemptRule> attempt_rules() {
  return kAttemptRules;
}

const AttemptRule& rule_of(AttemptChange change) {
  // There is no search: the table's row must stand at the change's own value. A change added to
  // the enum without a row in the same place would put the later ones under the wrong rules.
  return kAttemptRules[static_cast<size_t>(change)];
}

Result<std::optional<Attempt>> claim_with_attempt(Connection& db, const Action& found,
                                                  std::string_view channel) {
  // None means the claim was not made, which is not an error. This early test spares the write
  // transaction for a status that cannot lead to executing, such as done.
  if (!status_change_allowed(found.status, ActionStatus::executing)) return std::nullopt;
  // Begun before the current attempt is read, so two claimers cannot both act on the same reading.
  // The action's status and the attempt's row take effect with one commit.
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  if (!transaction) return fail(transaction.error());
  auto current = current_attempt(db, found.id);
  if (!current) return fail(current.error());
  std::string id;
  // A released attempt is taken up again, under its old id, when the channel is the same. Claim,
  // release and claim on one channel leave one row; a second claim on another channel adds a row,
  // which becomes the current one.
  if (*current && (*current)->state == A::released && (*current)->channel == channel) {
    // Compare-and-set on the status `found` was read in, as for a new attempt.
    auto now = get_action(db, found.id);
    if (!now) return fail(now.error());
    // The reclaim rule accepts four statuses of the action, rejected among them. Without this
    // test, a claim based on an approved action would still succeed after the user had rejected
    // it.
    if (now->status != found.status) return std::nullopt;
    // change_attempt begins a WriteTransaction of its own while this one is open, so that type has
    // to allow nesting.
    auto reclaimed = change_attempt(db, (*current)->id, C::reclaim, {S::executing});
    if (!reclaimed) return fail(reclaimed.error());
    if (!reclaimed->moved) return std::nullopt;
    id = (*current)->id;
  } else {
    // Only the status the caller saw is accepted: if it has changed since, no row matches and no
    // attempt is recorded.
    auto claimed = change_action_status(db, found.id, {found.status}, ActionStatus::executing);
    if (!claimed) return fail(claimed.error());
    if (!claimed->moved) return std::nullopt;
    auto new_id = new_ledger_id(db, "att_");
    if (!new_id) return fail(new_id.error());
    id = std::move(*new_id);
    if (auto inserted = sql::run(db,
                                 "INSERT INTO action_attempts (id, action_id, channel, state) "
                                 "VALUES (?1, ?2, ?3, ?4)",
                                 "Failed to record the attempt: ", id, found.id, channel,
                                 attempt_state_name(A::claimed));
        !inserted)
      return fail(inserted.error());
  }
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return get_attempt(db, id);
}

Result<std::optional<Attempt>> current_attempt(Connection& db, std::string_view action_id) {
  // Ordered by rowid and not by created_at, because two times can be equal. An action without
  // attempts is an ordinary case, answered as none.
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

Result<std::vector<Attempt>> attempts_of(Connection& db, std::string_view action_id) {
  // Oldest first, so that back() is the attempt current_attempt would give; change_attempt relies
  // on it.
  return read_rows(db, kUnlabelled, select_attempt("WHERE action_id = ?1 ORDER BY rowid"),
                   row_to_attempt, action_id);
}

Result<AttemptOutcome> change_attempt(Connection& db, std::string_view attempt_id,
                                      AttemptChange change, const ChangeDetails& details) {
  const AttemptRule& rule = rule_of(change);
  const std::string_view name = attempt_change_name(change);
  // A rule with a single action status needs none named: answer_ok implies done. withdraw and
  // release offer several, so their caller must name one, and naming one for queue, hand, relay or
  // put_back is an error.
  std::optional<S> action_to = details.action_to;
  if (!action_to && rule.action_to.size() == 1) action_to = rule.action_to.front();
  if (action_to ? !listed(rule.action_to, *action_to) : !rule.action_to.empty())
    return fail("Attempt " + std::string(attempt_id) + " cannot " + std::string(name) +
                " to the action's " +
                (action_to ? std::string(status_name(*action_to)) : std::string("unnamed status")));

  auto transaction = util::sqlite::WriteTransaction::begin(db);
  if (!transaction) return fail(transaction.error());
  auto attempt = get_attempt(db, attempt_id);
  if (!attempt) return fail(attempt.error());
  auto attempts = attempts_of(db, attempt->action_id);
  if (!attempts) return fail(attempts.error());
  auto action = get_action(db, attempt->action_id);
  if (!action) return fail(action.error());
  AttemptOutcome outcome{false, false, std::move(*action), {}};

  // A refusal is a successful answer with moved false and the action as last loaded; it returns
  // before the commit.
  auto refuse = [&](std::string_view why) {
    util::log::info(kLog, "attempt {} of action {} does not {}: {}", attempt->id,
                    attempt->action_id, name, why);
    return outcome;
  };
  if (!listed(rule.from, attempt->state))
    return refuse("it is " + std::string(attempt_state_name(attempt->state)));
  // The list was read by this attempt's own action id in the same transaction, so it holds at
  // least this attempt and back() has an element.
  const bool current = attempts->back().id == attempt->id;
  if (rule.current_only && !current) return refuse("the current attempt is " + attempts->back().id);

  // The action moves with the attempt where the rule says; an attempt that is not the current one
  // moves alone, except for an ok, which proves the message went out whichever attempt it answers.
  const ActionStatus status = outcome.action.status;
  // A late failure of attempt 1 while attempt 2 is under way ends attempt 1 alone and leaves the
  // action executing; a late ok to attempt 1 makes the action done.
  const bool moves_action = action_to && (current || change == C::answer_ok);
  const bool in_from = listed(rule.action_from, status);
  // The action may already stand where the change leads, as when an ok finds it done: then only
  // the attempt is written and action_moved stays false. A status that is neither source nor
  // target, such as proposed for an ok, refuses the change.
  if (moves_action && (in_from || status != action_to)) {
    if (!in_from) return refuse("the action is " + std::string(status_name(status)));
    // Every status in action_from is tested against the target, so a rule works only if all its
    // pairs pass status_change_allowed and it lists at most four.
    auto changed = change_action_status(db, attempt->action_id, rule.action_from, *action_to,
                                        details.result, details.error);
    if (!changed) return fail(changed.error());
    outcome.action = std::move(changed->action);
    if (!changed->moved)
      return refuse("the action became " + std::string(status_name(outcome.action.status)));
    outcome.action_moved = true;
  } else if (!action_to && !in_from) {
    // queue, hand, relay and put_back move no action but still need it executing, so a command is
    // not passed on for an action that has left that status.
    return refuse("the action is " + std::string(status_name(status)));
  }

  if (auto written = write_state(db, *attempt, rule, details); !written)
    return fail(written.error());
  if (change == C::answer_ok) {
    // With attempt 1 queued, attempt 2 handed and an ok to attempt 3, attempt 1 is withdrawn and
    // attempt 2 is left to its own answer.
    for (const Attempt& other : *attempts) {
      if (other.id == attempt->id || !listed(kWaiting, other.state)) continue;
      // Written directly, because change_attempt would refuse it: the action is done by now and
      // the withdraw rule wants it executing.
      AttemptRule withdrawal = rule_of(C::withdraw);
      if (auto written = write_state(db, other, withdrawal, {}); !written)
        return fail(written.error());
      // The copy was read before the write, so its state still tells what it was withdrawn from.
      outcome.withdrawn.push_back(other);
    }
  }
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  outcome.moved = true;
  return outcome;
}

// The actions this system carries out, and so claims with an attempt; another type an outside
// program marks "executing" is its own business.
constexpr std::string_view kCarriedOut = "a.type IN ('send', 'reply', 'delegate', 'follow')";

// Repeating it does nothing: afterwards no state is 'ended' and each executing action of the
// carried-out types has an attempt, which is just what the first query tests.
util::Status upgrade_older_attempts(Connection& db) {
  // A read never waits for another writer: an opening with nothing to upgrade never waits.
  auto pending = read_one_row(
      db,
      "SELECT EXISTS (SELECT 1 FROM action_attempts WHERE state = 'ended') OR EXISTS (SELECT 1 "
      "FROM actions a WHERE a.status = ?1 AND " +
          std::string(kCarriedOut) +
          " AND NOT EXISTS (SELECT 1 FROM action_attempts t WHERE t.action_id = a.id))",
      [](const util::sqlite::Statement& row) { return row.integer(0); }, status_name(S::executing));
  if (!pending) return fail(pending.error());
  if (*pending == 0) return {};
  // Another process may finish the upgrade between the check and this point. Each statement below
  // repeats its own condition and then matches nothing.
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  if (!transaction) return fail(transaction.error());
  // Attempts that ended before each ending had a state of its own.
  if (auto ended = sql::run(db,
                            "UPDATE action_attempts SET state = CASE outcome WHEN 'done' THEN "
                            "'done' WHEN 'withdrawn' THEN 'withdrawn' WHEN 'released' THEN "
                            "'released' ELSE 'failed' END WHERE state = 'ended'",
                            "Failed to upgrade the attempts: ");
      !ended)
    return fail(ended.error());
  // An action claimed before attempts were recorded gets one that can no longer be known: the
  // action is failed, and a browser's late answer still settles it.
  if (auto added = sql::run(
          db,
          "INSERT INTO action_attempts (id, action_id, channel, state, outcome, created_at, "
          "ended_at) SELECT 'att_' || lower(hex(randomblob(6))), a.id, CASE WHEN a.type IN "
          "('send', 'reply', 'delegate') AND a.source_platform IN ('gmail', 'whatsapp', "
          "'imessage') THEN a.source_platform ELSE ?2 END, ?3, 'upgraded', a.updated_at, "
          "datetime('now') FROM actions a WHERE a.status = ?1 AND " +
              std::string(kCarriedOut) +
              " AND NOT EXISTS (SELECT 1 FROM action_attempts t WHERE t.action_id = a.id)",
          "Failed to upgrade the attempts: ", status_name(S::executing), kBrowserChannel,
          attempt_state_name(A::expired));
      !added)
    return fail(added.error());
  // Has to follow the INSERT, whose 'upgraded' outcome marks the actions to fail. The MAX(rowid)
  // test spares an action that was claimed anew after its upgraded attempt.
  if (auto failed = sql::run(
          db,
          "UPDATE actions SET status = ?2, error = ?3, updated_at = datetime('now') WHERE "
          "status = ?1 AND id IN (SELECT t.action_id FROM action_attempts t WHERE t.outcome = "
          "'upgraded' AND t.rowid = (SELECT MAX(u.rowid) FROM action_attempts u WHERE "
          "u.action_id = t.action_id))",
          "Failed to upgrade the attempts: ", status_name(S::executing), status_name(S::failed),
          kUpgradedError);
      !failed)
    return fail(failed.error());
  // One commit for all three steps: if the added attempts were stored alone, the next opening
  // would find nothing pending and those actions would stay executing.
  return transaction->commit();
}

// An attempt whose action has left executing is not listed, even when its own state matches.
Result<std::vector<Attempt>> attempts_in_state(Connection& db, AttemptState state) {
  return read_rows(db, kUnlabelled,
                   "SELECT t.id, t.action_id, t.channel, t.profile_id, t.state, t.outcome, "
                   "t.created_at, t.queued_at, t.handed_at, t.relayed_at, t.ended_at "
                   "FROM action_attempts t JOIN actions a ON a.id = t.action_id "
                   "WHERE t.state = ?1 AND a.status = ?2 ORDER BY t.rowid",
                   row_to_attempt, attempt_state_name(state), status_name(ActionStatus::executing));
}

}  // namespace local_state
