#include "bridge/browser_sends.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "bridge/extension_commands.h"
#include "bridge/frames.h"
#include "bridge/outbox.h"
#include "platform/stop_point.h"
#include "store/actions.h"
#include "util/files.h"
#include "util/log.h"
#include "util/log_once.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time.h"

namespace native_messaging {

namespace {

using local_state::ActionStatus;
using local_state::Attempt;
using local_state::AttemptChange;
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

// Ends a withdrawn command's attempt, its action moving to `to`.
void end_withdrawn(Connection& db, const Json& command, ActionStatus to, std::string_view error) {
  auto action_id = text_of(command, "actionId");
  auto attempt_id = text_of(command, kAttemptKey);
  if (!action_id || !attempt_id) return;
  std::optional<std::string> message;
  if (to == ActionStatus::failed) message = std::string(error);
  auto ended = local_state::change_attempt(db, *attempt_id, AttemptChange::withdraw,
                                           {.action_to = to, .error = message});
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
    case SendRecord::Kind::put_back:
      return "put_back";
    case SendRecord::Kind::result:
      return "result";
    case SendRecord::Kind::undeliverable:
      return "undeliverable";
  }
  return "result";
}

// The attempts of the action that reached a browser, newest first.
util::Result<std::vector<std::string>> attempts_handed(Connection& db,
                                                       const std::string& action_id) {
  auto statement = db.prepare(
      "SELECT id FROM action_attempts WHERE action_id = ?1 AND handed_at IS NOT NULL "
      "ORDER BY rowid DESC");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(action_id); !bound) return fail(bound.error());
  return util::sqlite::collect(*statement,
                               [](util::sqlite::Statement& row) { return row.text(0); });
}

// The attempt an answer without a named attempt is placed on, when it can be: for an ok, the
// newest that reached a browser (any of them proves the message went out); for a failure, the
// action's only one that reached a browser.
util::Result<std::optional<std::string>> placed_attempt(Connection& db, const SendRecord& record) {
  if (record.attempt_id) return record.attempt_id;
  auto handed = attempts_handed(db, record.action_id);
  if (!handed) return fail(handed.error());
  if (handed->empty() || (!record.ok && handed->size() > 1)) return std::optional<std::string>();
  return std::optional<std::string>(handed->front());
}

// Whether the store holds what the record names: its action, and the attempt it names (echoed by
// the browser, or the one relayed) as one of that action's. A record that names an action the
// store does not know (removed by a reset, say), an attempt it does not know, or another action's
// attempt is logged with both and changes nothing: no later state of the store makes it apply.
util::Result<bool> names_what_the_store_holds(Connection& db, const SendRecord& record) {
  const std::string attempt = record.attempt_id.value_or("none");
  auto action = local_state::get_action(db, record.action_id);
  if (!action) {
    if (action.error().code() != util::ErrorCode::not_found) return fail(action.error());
    util::log::info(kLog, "{} of action {} for attempt {} ignored: the store has no such action",
                    kind_name(record.kind), record.action_id, attempt);
    return false;
  }
  if (!record.attempt_id) return true;
  auto named = local_state::get_attempt(db, *record.attempt_id);
  if (!named) {
    if (named.error().code() != util::ErrorCode::not_found) return fail(named.error());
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

// Takes out of the outbox the waiting commands of attempts an ok withdrew.
void withdraw_commands(const std::vector<Attempt>& withdrawn) {
  for (const Attempt& attempt : withdrawn) {
    const std::string id = attempt.id;
    auto taken = outbox::withdraw(
        [&id](const Json& command) { return text_of(command, kAttemptKey) == id; });
    util::log::info(kLog, "attempt {} of action {} is withdrawn: another attempt went out ({})", id,
                    attempt.action_id, taken.empty() ? "no command waited" : "its command too");
  }
}

Status apply_result(Connection& db, const SendRecord& record) {
  auto placed = placed_attempt(db, record);
  if (!placed) return fail(placed.error());
  if (!*placed) {
    util::log::info(kLog,
                    "{} of action {} changes nothing: it cannot be told which attempt it answers",
                    record.ok ? "an ok" : "a failure", record.action_id);
    return {};
  }
  auto changed = local_state::change_attempt(
      db, **placed, record.ok ? AttemptChange::answer_ok : AttemptChange::answer_failed,
      {.result = record.result, .error = record.error});
  if (!changed) return fail(changed.error());
  withdraw_commands(changed->withdrawn);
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
  for (auto k : {SendRecord::Kind::handed, SendRecord::Kind::relayed, SendRecord::Kind::put_back,
                 SendRecord::Kind::result, SendRecord::Kind::undeliverable})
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

tl::expected<void, outbox::Refusal> queue_browser_attempt(Connection& db, const Attempt& attempt,
                                                          const std::string& profile_id,
                                                          Json command) {
  if (auto written = outbox::write_command(profile_id, as_written(std::move(command), attempt.id));
      !written)
    return written;
  platform::stop_point("rename");
  auto queued = local_state::change_attempt(
      db, attempt.id, AttemptChange::queue,
      {.at = util::time::sqlite_datetime(util::time::now()), .profile_id = profile_id});
  // The command waits either way; a start that finds the attempt still "claimed" finds it in the
  // outbox and records it then.
  if (!queued)
    util::log::warn(kLog, "attempt {} queued but not recorded: {}", attempt.id, queued.error());
  platform::stop_point("queued");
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
  // A put-back attempt is not among them: its clock stands still while its command waits again.
  for (AttemptState state : {AttemptState::handed, AttemptState::relayed}) {
    auto attempts = local_state::attempts_in_state(db, state);
    if (!attempts) return fail(attempts.error());
    for (const Attempt& attempt : *attempts) {
      const auto& since = attempt.relayed_at ? attempt.relayed_at : attempt.handed_at;
      // The texts are SQLite's datetime form, which sorts as the times do.
      if (!since || *since > before) continue;
      auto expired = local_state::change_attempt(db, attempt.id, AttemptChange::expire,
                                                 {.error = std::string(kUnconfirmedError)});
      if (!expired)
        util::log::warn(kLog, "attempt {} not expired: {}", attempt.id, expired.error());
    }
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
  // Where each waiting attempt's command stands is read before the hosts' records: a host keeps its
  // record before it removes a claim, so a command found nowhere here was either never written or
  // has its record among those read next.
  std::vector<std::pair<Attempt, outbox::Place>> waiting;
  for (AttemptState state : {AttemptState::claimed, AttemptState::queued}) {
    auto attempts = local_state::attempts_in_state(db, state);
    if (!attempts) return fail(attempts.error());
    for (Attempt& attempt : *attempts)
      if (attempt.channel == local_state::kBrowserChannel) {
        const auto place = place_of_attempt(attempt.id);
        waiting.emplace_back(std::move(attempt), place);
      }
  }
  apply_handed_over(db);
  for (const auto& [attempt, place] : waiting) {
    auto now = local_state::get_attempt(db, attempt.id);
    if (!now) {
      util::log::warn(kLog, "attempt {} not recovered: {}", attempt.id, now.error());
      continue;
    }
    if (now->state != AttemptState::claimed && now->state != AttemptState::queued) continue;
    if (place != outbox::Place::nowhere) {
      // Queued, though the application ended before it recorded so.
      if (now->state == AttemptState::claimed)
        (void)local_state::change_attempt(db, attempt.id, AttemptChange::queue,
                                          {.at = util::time::sqlite_datetime(util::time::now())});
      continue;
    }
    // Expired rather than failed: should a browser answer it after all (a host whose record was
    // lost), its answer still counts.
    const bool claimed = now->state == AttemptState::claimed;
    auto failed = local_state::change_attempt(
        db, attempt.id, AttemptChange::expire,
        {.error = std::string(claimed ? kNeverHandedOnError : kCommandGoneError)});
    if (!failed)
      util::log::warn(kLog, "attempt {} not recovered: {}", attempt.id, failed.error());
    else if (failed->moved)
      util::log::info(kLog, "attempt {} of action {} is failed: its command is gone unsent",
                      attempt.id, attempt.action_id);
  }
  return fail_unconfirmed_browser_sends(db);
}

namespace {

// The record files in the results folder, in the order they were kept.
std::vector<util::folder::Entry> record_files() {
  auto listed = util::files::entries(results_dir()).value_or(std::vector<util::folder::Entry>{});
  std::erase_if(listed, [](const util::folder::Entry& entry) {
    return entry.kind != util::folder::EntryKind::regular ||
           !util::files::name_matches(entry.name, "", ".json") ||
           util::files::is_temporary_name(entry.name);
  });
  std::sort(
      listed.begin(), listed.end(),
      [](const util::folder::Entry& a, const util::folder::Entry& b) { return a.name < b.name; });
  return listed;
}

// Whether a host kept a record that the attempt's command went to a browser (handed or relayed,
// not put back since) which the store has not taken yet: a host killed while the store was busy.
bool kept_as_written(const std::string& attempt_id) {
  bool written = false;
  for (const util::folder::Entry& entry : record_files()) {
    auto text = util::files::read_text(results_dir() / entry.name, util::files::FileKind::record);
    auto records = text ? util::parse_json(*text) : std::nullopt;
    if (!records || !records->is_array()) continue;
    for (const Json& value : *records) {
      auto record = record_from_json(value);
      if (!record || record->attempt_id != attempt_id) continue;
      if (record->kind == SendRecord::Kind::handed || record->kind == SendRecord::Kind::relayed)
        written = true;
      else if (record->kind == SendRecord::Kind::put_back)
        written = false;
    }
  }
  return written;
}

}  // namespace

util::Result<CommandVerdict> command_verdict(Connection& db, const Json& command) {
  if (!command.is_object()) return CommandVerdict::set_aside;
  if (!outbox::is_action_command(command)) return CommandVerdict::relay;
  auto action_id = text_of(command, "actionId");
  auto attempt_id = text_of(command, kAttemptKey);
  if (!action_id || !attempt_id) return CommandVerdict::set_aside;
  auto attempt = local_state::get_attempt(db, *attempt_id);
  if (!attempt) {
    if (attempt.error().code() == util::ErrorCode::not_found) {
      // A reset removes attempts with their actions: such a command is no longer wanted.
      auto action = local_state::get_action(db, *action_id);
      if (!action && action.error().code() == util::ErrorCode::not_found)
        return CommandVerdict::drop;
      if (!action) return fail(action.error());
      return CommandVerdict::set_aside;
    }
    return fail(attempt.error());
  }
  if (attempt->action_id != *action_id) return CommandVerdict::set_aside;
  auto action = local_state::get_action(db, *action_id);
  if (!action) return fail(action.error());
  auto current = local_state::current_attempt(db, *action_id);
  if (!current) return fail(current.error());
  const bool waits = attempt->state == AttemptState::claimed ||
                     attempt->state == AttemptState::queued ||
                     attempt->state == AttemptState::put_back;
  if (action->status != ActionStatus::executing || !*current || (*current)->id != *attempt_id ||
      !waits)
    return CommandVerdict::drop;
  if (kept_as_written(*attempt_id)) {
    util::log::info(kLog,
                    "attempt {} of action {} went to a browser already (a host's kept "
                    "record says so); it is not written again",
                    *attempt_id, *action_id);
    return CommandVerdict::drop;
  }
  return CommandVerdict::relay;
}

Status apply_send_record(Connection& db, const SendRecord& record) {
  auto known = names_what_the_store_holds(db, record);
  if (!known) return fail(known.error());
  if (!*known) return {};
  if (record.kind == SendRecord::Kind::result) return apply_result(db, record);
  if (!record.attempt_id) return {};
  AttemptChange change = AttemptChange::fail;
  switch (record.kind) {
    case SendRecord::Kind::handed:
      change = AttemptChange::hand;
      break;
    case SendRecord::Kind::relayed:
      change = AttemptChange::relay;
      break;
    case SendRecord::Kind::put_back:
      change = AttemptChange::put_back;
      break;
    case SendRecord::Kind::undeliverable:
    case SendRecord::Kind::result:
      break;
  }
  auto changed = local_state::change_attempt(db, *record.attempt_id, change,
                                             {.error = record.error, .at = record.at});
  if (!changed) return fail(changed.error());
  return {};
}

namespace {

// A new record file's name: the moment it is written first, so that the names sort as the records
// were kept, across hosts too.
std::string record_file_name() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  char name[64];
  std::snprintf(name, sizeof name, "%016llx-%08x%08x-%u.json",
                static_cast<unsigned long long>(nanos), random(), random(), counter++);
  return name;
}

}  // namespace

void SendJournal::keep(SendRecord record) {
  Kept kept{std::move(record), std::nullopt};
  const fs::path file = results_dir() / record_file_name();
  Json one = Json::array({record_json(kept.record)});
  auto written = util::files::create_dirs(results_dir()).and_then([&] {
    return util::files::write_atomic(file, util::dump_compact(one));
  });
  if (written)
    kept.file = file;
  else
    util::log::error(kLog, "the {} record of action {} is kept in memory only: {}",
                     kind_name(kept.record.kind), kept.record.action_id, written.error());
  kept_.push_back(std::move(kept));
}

Status SendJournal::apply(Connection& db) {
  while (!kept_.empty()) {
    const Kept& kept = kept_.front();
    if (auto applied = apply_send_record(db, kept.record); !applied) return applied;
    if (kept.file)
      if (auto removed = util::files::remove_file(*kept.file);
          !removed && !util::folder::is_missing(removed.error()))
        util::log::warn(kLog, "{} was applied but stays: {}", util::files::path_text(*kept.file),
                        removed.error());
    kept_.pop_front();
  }
  return {};
}

void apply_handed_over(Connection& db) {
  const fs::path folder = results_dir();
  auto listed = util::files::entries(folder).value_or(std::vector<util::folder::Entry>{});
  // In the order the records were kept.
  std::sort(
      listed.begin(), listed.end(),
      [](const util::folder::Entry& a, const util::folder::Entry& b) { return a.name < b.name; });
  for (const util::folder::Entry& entry : listed) {
    const std::string& name = entry.name;
    if (!util::files::name_matches(name, "", ".json") || util::files::is_temporary_name(name))
      continue;
    const fs::path file = folder / name;
    const std::string shown = util::files::path_text(file);
    if (entry.kind != util::folder::EntryKind::regular) {
      // Told once: the application looks here every few seconds.
      if (util::log::told_in_this_process().first("not a regular file:" + shown))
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
    // The files after it wait too: records apply in the order they were kept.
    if (!applied) break;
    if (auto removed = util::files::remove_file(file);
        !removed && !util::folder::is_missing(removed.error()))
      util::log::warn(kLog, "{} was applied but stays: {}", shown, removed.error());
  }
}

}  // namespace native_messaging
