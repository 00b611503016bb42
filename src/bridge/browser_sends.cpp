#include "bridge/browser_sends.h"

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "bridge/extension_commands.h"
#include "bridge/frames.h"
#include "bridge/outbox.h"
#include "channels/action_channels.h"
#include "store/actions.h"
#include "store/statements.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time.h"

namespace native_messaging {

namespace {

using local_state::ActionStatus;
using local_state::Attempt;
using local_state::AttemptEnd;
using local_state::AttemptState;
using local_state::Connection;
using util::fail;
using util::Json;
using util::Status;

namespace fs = std::filesystem;
constexpr const char* kLog = "native_messaging";

std::optional<std::string> text_of(const Json& command, const char* key) {
  if (const std::string* text = util::string_member(command, key)) return *text;
  return std::nullopt;
}

outbox::CommandFilter of_action(const std::string& action_id) {
  return [action_id](const Json& command) {
    return outbox::is_action_command(command) && text_of(command, "actionId") == action_id;
  };
}

// Ends a withdrawn command's attempt (or, for a command without one, its action) with `to`.
void end_withdrawn(Connection& db, const Json& command, ActionStatus to, std::string_view error) {
  auto action_id = text_of(command, "actionId");
  if (!action_id) return;
  std::optional<std::string> message;
  if (to == ActionStatus::failed) message = std::string(error);
  auto attempt_id = text_of(command, kAttemptKey);
  auto ended =
      attempt_id
          ? local_state::end_attempt(
                db, *attempt_id,
                AttemptEnd({AttemptState::claimed, AttemptState::queued, AttemptState::handed},
                           {ActionStatus::executing}, to, "withdrawn")
                    .with_error(message))
          : local_state::change_action_status(db, *action_id, {ActionStatus::executing}, to,
                                              std::nullopt, message);
  if (!ended)
    util::log::warn(kLog, "withdrawn send of action {} not recorded: {}", *action_id,
                    ended.error());
  else
    util::log::info(kLog, "the waiting command of action {} was withdrawn: {}", *action_id, error);
}

std::string_view kind_name(SendRecord::Kind kind) {
  switch (kind) {
    case SendRecord::Kind::handed:
      return "handed";
    case SendRecord::Kind::relayed:
      return "relayed";
    case SendRecord::Kind::result:
      return "result";
    case SendRecord::Kind::undeliverable:
      return "undeliverable";
  }
  return "result";
}

// The attempt a result answers, when it can be told: nothing when it cannot (logged).
util::Result<std::optional<std::string>> answered_attempt(Connection& db,
                                                          const SendRecord& record) {
  if (record.attempt_id) return record.attempt_id;
  // Without an echo or a relay of this host, only an action with one attempt that ever reached
  // a browser can be answered.
  auto statement = db.prepare(
      "SELECT id FROM action_attempts WHERE action_id = ?1 AND handed_at IS NOT NULL "
      "ORDER BY rowid DESC LIMIT 2");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(record.action_id); !bound) return fail(bound.error());
  auto ids =
      util::sqlite::collect(*statement, [](util::sqlite::Statement& row) { return row.text(0); });
  if (!ids) return fail(ids.error());
  if (ids->size() == 1) return std::optional<std::string>(ids->front());
  return std::optional<std::string>();
}

// Whether the store holds what the record names: its action, and the attempt it names (echoed by
// the browser, or the one relayed) as one of that action's. A record that names an action the
// store does not know (removed by a reset, say), an attempt it does not know, or another action's
// attempt is logged with both and changes nothing: no later state of the store makes it apply.
util::Result<bool> names_what_the_store_holds(Connection& db, const SendRecord& record) {
  const std::string attempt = record.attempt_id.value_or("none");
  auto action = local_state::get_action(db, record.action_id);
  if (!action) {
    if (!action.error().ends_with(local_state::kNoRows)) return fail(action.error());
    util::log::info(kLog, "{} of action {} for attempt {} ignored: the store has no such action",
                    kind_name(record.kind), record.action_id, attempt);
    return false;
  }
  if (!record.attempt_id) return true;
  auto named = local_state::get_attempt(db, *record.attempt_id);
  if (!named) {
    if (!named.error().ends_with(local_state::kNoRows)) return fail(named.error());
    util::log::info(kLog, "{} of action {} for attempt {} ignored: the store has no such attempt",
                    kind_name(record.kind), record.action_id, attempt);
    return false;
  }
  if (named->action_id != record.action_id) {
    util::log::warn(kLog, "{} of action {} for attempt {} ignored: that attempt is action {}'s",
                    kind_name(record.kind), record.action_id, attempt, named->action_id);
    return false;
  }
  return true;
}

Status apply_result(Connection& db, const SendRecord& record) {
  auto attempt_id = answered_attempt(db, record);
  if (!attempt_id) return fail(attempt_id.error());
  const ActionStatus to = record.ok ? ActionStatus::done : ActionStatus::failed;
  if (!*attempt_id) {
    auto current = local_state::current_attempt(db, record.action_id);
    if (!current) return fail(current.error());
    if (*current) {
      util::log::info(kLog,
                      "result of action {} ignored: it cannot be told which attempt it "
                      "answers (the one under way is {})",
                      record.action_id, (*current)->id);
      return {};
    }
    // An action handed on before attempts were recorded.
    auto changed = local_state::change_action_status(
        db, record.action_id, {ActionStatus::executing}, to, record.result, record.error);
    if (!changed) return fail(changed.error());
    if (!changed->moved)
      util::log::info(kLog, "result of action {} ignored: it is {}, not executing",
                      record.action_id, changed->action.status);
    return {};
  }
  // An answer to the attempt under way; one to an attempt the clock gave up on settles the action
  // it failed.
  for (const bool expired : {false, true}) {
    AttemptEnd end(expired ? std::vector{AttemptState::expired}
                           : std::vector{AttemptState::claimed, AttemptState::queued,
                                         AttemptState::handed, AttemptState::relayed},
                   {expired ? ActionStatus::failed : ActionStatus::executing}, to,
                   record.ok ? "done" : "failed");
    end.result = record.result;
    end.error = record.error;
    auto ended = local_state::end_attempt(db, **attempt_id, end);
    if (!ended) return fail(ended.error());
    if (ended->moved) return {};
  }
  auto current = local_state::current_attempt(db, record.action_id);
  util::log::info(
      kLog, "result of action {} for attempt {} ignored: the attempt under way is {}",
      record.action_id, **attempt_id,
      current && *current ? (*current)->id + " (" + (*current)->state + ")" : std::string("none"));
  return {};
}

fs::path results_dir() {
  return paths::zomet_home() / "results";
}

Json record_json(const SendRecord& r) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"kind", kind_name(r.kind)},
          {"actionId", r.action_id},
          {"attemptId", optional(r.attempt_id)},
          {"at", r.at},
          {"ok", r.ok},
          {"result", optional(r.result)},
          {"error", optional(r.error)}};
}

std::optional<SendRecord> record_from_json(const Json& value) {
  SendRecord r;
  const std::string* kind = util::string_member(value, "kind");
  const std::string* action = util::string_member(value, "actionId");
  const std::string* at = util::string_member(value, "at");
  if (!kind || !action || !at) return std::nullopt;
  bool known = false;
  for (auto k : {SendRecord::Kind::handed, SendRecord::Kind::relayed, SendRecord::Kind::result,
                 SendRecord::Kind::undeliverable})
    if (kind_name(k) == *kind) {
      r.kind = k;
      known = true;
    }
  if (!known) return std::nullopt;
  r.action_id = *action;
  r.at = *at;
  r.attempt_id = text_of(value, "attemptId");
  r.result = text_of(value, "result");
  r.error = text_of(value, "error");
  auto ok = value.find("ok");
  r.ok = ok != value.end() && ok->is_boolean() && ok->get<bool>();
  return r;
}

// The command as its attempt's file holds it.
Json as_written(Json command, std::string_view attempt_id) {
  command[kAttemptKey] = attempt_id;
  return with_queued_at(std::move(command));
}

}  // namespace

Status fits_browser_as_attempt(const Json& command) {
  // Every attempt id has the length of this one (store/attempts.h).
  return fits_browser(util::dump_compact(as_written(command, "att_000000000000")));
}

Status queue_browser_attempt(Connection& db, const Attempt& attempt, const std::string& profile_id,
                             Json command) {
  if (auto written = outbox::write_command(profile_id, as_written(std::move(command), attempt.id));
      !written)
    return written;
  auto queued =
      local_state::advance_attempt(db, attempt.id, {AttemptState::claimed}, AttemptState::queued,
                                   util::time::sqlite_datetime(util::time::now()), profile_id);
  // The command waits either way; a start that finds the attempt still "claimed" finds it in the
  // outbox and records it then.
  if (!queued)
    util::log::warn(kLog, "attempt {} queued but not recorded: {}", attempt.id, queued.error());
  return {};
}

bool withdraw_action_command(const std::string& action_id) {
  return !outbox::withdraw(of_action(action_id)).empty();
}

void withdraw_profile(Connection& db, std::string_view profile_id, std::string_view error) {
  for (const outbox::Withdrawn& withdrawn : outbox::clear(profile_id))
    if (outbox::is_action_command(withdrawn.command))
      end_withdrawn(db, withdrawn.command, ActionStatus::failed, error);
}

void withdraw_everything() {
  auto withdrawn = outbox::clear(std::nullopt);
  util::log::info(kLog, "{} waiting commands withdrawn", withdrawn.size());
}

Status fail_unconfirmed_browser_sends(Connection& db) {
  const std::string before = util::time::sqlite_datetime(util::time::now() - kUnconfirmedAfter);
  for (AttemptState state : {AttemptState::handed, AttemptState::relayed}) {
    auto attempts = local_state::attempts_in_state(db, state);
    if (!attempts) return fail(attempts.error());
    for (const Attempt& attempt : *attempts) {
      const auto& since = attempt.relayed_at ? attempt.relayed_at : attempt.handed_at;
      // The texts are SQLite's datetime form, which sorts as the times do.
      if (!since || *since > before) continue;
      auto expired = local_state::end_attempt(
          db, attempt.id,
          AttemptEnd({state}, {ActionStatus::executing}, ActionStatus::failed, "expired")
              .with_expires(true)
              .with_error(std::string(kUnconfirmedError)));
      if (!expired)
        util::log::warn(kLog, "attempt {} not expired: {}", attempt.id, expired.error());
    }
  }
  // Browser sends handed on before attempts were recorded: the old rule, by the row's last change,
  // once their command no longer waits.
  auto unchanged = local_state::list_executing_unchanged_since(db, before);
  if (!unchanged) return fail(unchanged.error());
  for (const local_state::Action& action : *unchanged) {
    auto current = local_state::current_attempt(db, action.id);
    if (!current || *current || !actions::is_browser_bound(action) ||
        outbox::place_of(of_action(action.id)) != outbox::Place::nowhere)
      continue;
    (void)local_state::change_action_status(db, action.id, {ActionStatus::executing},
                                            ActionStatus::failed, std::nullopt,
                                            std::string(kUnconfirmedError));
  }
  return {};
}

namespace {

// Where the attempt's command stands in the outbox.
outbox::Place place_of_attempt(const std::string& attempt_id) {
  return outbox::place_of(
      [&attempt_id](const Json& command) { return text_of(command, kAttemptKey) == attempt_id; });
}

}  // namespace

Status recover_browser_sends(Connection& db) {
  outbox::take_back_stale_claims();
  auto claimed = local_state::attempts_in_state(db, AttemptState::claimed);
  if (!claimed) return fail(claimed.error());
  for (const Attempt& attempt : *claimed) {
    if (attempt.channel != local_state::kBrowserChannel) continue;
    const std::string id = attempt.id;
    const auto place = place_of_attempt(id);
    if (place != outbox::Place::nowhere) {
      (void)local_state::advance_attempt(db, id, {AttemptState::claimed}, AttemptState::queued,
                                         util::time::sqlite_datetime(util::time::now()));
      continue;
    }
    auto failed =
        local_state::end_attempt(db, id,
                                 AttemptEnd({AttemptState::claimed}, {ActionStatus::executing},
                                            ActionStatus::failed, "not sent")
                                     .with_error(std::string(kNeverHandedOnError)));
    if (!failed) util::log::warn(kLog, "attempt {} not recovered: {}", id, failed.error());
  }
  // What ended hosts handed over first: a command no longer in the outbox may have been written to
  // the browser by a host whose record of it waits there.
  apply_handed_over(db);
  auto queued = local_state::attempts_in_state(db, AttemptState::queued);
  if (!queued) return fail(queued.error());
  for (const Attempt& attempt : *queued) {
    if (attempt.channel != local_state::kBrowserChannel ||
        place_of_attempt(attempt.id) != outbox::Place::nowhere)
      continue;
    // Its command was taken out of the outbox with nothing recorded (a reset that withdrew it and
    // then failed to empty the store, say): no browser will answer it. Expired rather than ended,
    // so that the answer of a browser that got it from a host whose record was lost still counts.
    auto failed =
        local_state::end_attempt(db, attempt.id,
                                 AttemptEnd({AttemptState::queued}, {ActionStatus::executing},
                                            ActionStatus::failed, "not sent")
                                     .with_expires(true)
                                     .with_error(std::string(kCommandGoneError)));
    if (!failed)
      util::log::warn(kLog, "attempt {} not recovered: {}", attempt.id, failed.error());
    else if (failed->moved)
      util::log::info(kLog, "attempt {} of action {} is failed: its command is gone", attempt.id,
                      attempt.action_id);
  }
  return fail_unconfirmed_browser_sends(db);
}

util::Result<bool> command_still_wanted(Connection& db, const Json& command) {
  if (!outbox::is_action_command(command)) return true;
  auto action_id = text_of(command, "actionId");
  if (!action_id) return false;
  auto action = local_state::get_action(db, *action_id);
  if (!action) {
    // A reset or another program removed the action: nothing waits for this send any more.
    if (action.error().ends_with(local_state::kNoRows)) return false;
    return fail(action.error());
  }
  if (!local_state::has_status(*action, ActionStatus::executing)) return false;
  auto attempt_id = text_of(command, kAttemptKey);
  auto current = local_state::current_attempt(db, *action_id);
  if (!current) return fail(current.error());
  if (!attempt_id) return !*current;  // written before attempts were recorded
  return *current && (*current)->id == *attempt_id &&
         ((*current)->is(AttemptState::claimed) || (*current)->is(AttemptState::queued) ||
          (*current)->is(AttemptState::handed));
}

Status apply_send_record(Connection& db, const SendRecord& record) {
  auto known = names_what_the_store_holds(db, record);
  if (!known) return fail(known.error());
  if (!*known) return {};
  switch (record.kind) {
    case SendRecord::Kind::handed:
    case SendRecord::Kind::relayed: {
      if (!record.attempt_id) return {};
      const bool handed = record.kind == SendRecord::Kind::handed;
      auto moved = local_state::advance_attempt(
          db, *record.attempt_id,
          handed ? std::initializer_list<AttemptState>{AttemptState::claimed, AttemptState::queued,
                                                       AttemptState::handed}
                 : std::initializer_list<AttemptState>{AttemptState::handed},
          handed ? AttemptState::handed : AttemptState::relayed, record.at);
      if (!moved) return fail(moved.error());
      return {};
    }
    case SendRecord::Kind::undeliverable: {
      if (!record.attempt_id) return {};
      auto ended = local_state::end_attempt(
          db, *record.attempt_id,
          AttemptEnd({AttemptState::claimed, AttemptState::queued, AttemptState::handed},
                     {ActionStatus::executing}, ActionStatus::failed, "undeliverable")
              .with_error(record.error));
      if (!ended) return fail(ended.error());
      return {};
    }
    case SendRecord::Kind::result:
      return apply_result(db, record);
  }
  return {};
}

Status hand_over(const std::vector<SendRecord>& records) {
  if (records.empty()) return {};
  Json all = Json::array();
  for (const SendRecord& record : records) all.push_back(record_json(record));
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  char name[48];
  std::snprintf(name, sizeof name, "%08x%08x-%u.json", random(), random(), counter++);
  if (auto made = util::files::create_dirs(results_dir()); !made) return made;
  return util::files::write_atomic(results_dir() / name, util::dump_compact(all));
}

void apply_handed_over(Connection& db) {
  const fs::path folder = results_dir();
  for (const util::folder::Entry& entry :
       util::files::entries(folder).value_or(std::vector<util::folder::Entry>{})) {
    const std::string& name = entry.name;
    if (!util::files::name_matches(name, "", ".json") || util::files::is_temporary_name(name))
      continue;
    const fs::path file = folder / name;
    const std::string shown = util::files::path_text(file);
    if (entry.kind != util::folder::EntryKind::regular) {
      // Told once: the application looks here every few seconds.
      static std::mutex told_mutex;
      static std::set<std::string> told;
      std::lock_guard lock(told_mutex);
      if (told.insert(shown).second)
        util::log::warn(kLog, "{} is not a regular file; it is left alone", shown);
      continue;
    }
    auto text = util::files::read_text(file, util::files::FileKind::record);
    if (!text) {
      // Gone meanwhile: another process applied it.
      if (util::folder::is_missing(text.error())) continue;
      util::files::set_aside(file, "Failed to read " + shown + ": " + text.error());
      continue;
    }
    auto records = util::parse_json_or_error(*text);
    if (!records || !records->is_array()) {
      util::files::set_aside(
          file, "Failed to parse " + shown + ": " +
                    (records ? std::string("not a list of records") : records.error()));
      continue;
    }
    bool applied = true;
    for (const Json& value : *records) {
      auto record = record_from_json(value);
      if (!record) {
        util::log::warn(kLog, "a record in {} is not one a host writes; it is skipped: {}", shown,
                        util::text::cut_utf8(util::dump_compact(value), 200));
        continue;
      }
      if (auto done = apply_send_record(db, *record); !done) {
        util::log::warn(kLog, "handed-over records in {} wait: {}", name, done.error());
        applied = false;
        break;
      }
    }
    if (!applied) continue;
    if (auto removed = util::files::remove_file(file);
        !removed && !util::folder::is_missing(removed.error()))
      util::log::warn(kLog, "{} was applied but stays: {}", shown, removed.error());
  }
}

}  // namespace native_messaging
