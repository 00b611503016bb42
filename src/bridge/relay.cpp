/*
 * Moves queued plan and command files from the outbox to the browser, one frame of a slot at a
 * time. Changes in the outbox only set a due time; the pass that runs once it has come claims a
 * file, checks it and hands it to the output, which returns a ticket. The claim then waits under
 * that ticket until the frame is reported finished or the host ends. A claim is settled once on
 * each of these paths, and an attempt's record is kept before its claim is settled.
 */
#include "bridge/relay.h"

#include <algorithm>

#include "platform/stop_point.h"
#include "util/log.h"
#include "util/time.h"

namespace native_messaging {

namespace {

using Slot = outbox::RelaySession::Slot;
using Settle = outbox::RelaySession::Settle;
constexpr const char* kLog = "native_messaging";

// Fetch and sync requests this many seconds old or more are dropped unsent.
constexpr long long kStaleRequestSeconds = 121;

// The age is cut to whole seconds: a request queued 120.9 s ago counts as 120 and is still sent,
// one of 121.0 s is dropped. Without a readable "_queuedAt" the request is kept, and so is one
// from the future, whose age is negative.
bool is_stale_request(const util::Json& command) {
  const std::string* type = util::string_member(command, "type");
  if (!type || (*type != "fetch_conversation" && *type != "sync_request")) return false;
  const std::string* queued = util::string_member(command, "_queuedAt");
  if (!queued) return false;
  auto at = util::time::parse_rfc3339(*queued);
  if (!at) return false;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(util::time::now() - *at).count();
  return age >= kStaleRequestSeconds;
}

// Returns a copy, because the ids go into an InFlight that outlives the parsed command.
std::optional<std::string> text_of(const util::Json& command, const char* key) {
  if (const std::string* text = util::string_member(command, key)) return *text;
  return std::nullopt;
}

// A record of the moment `kind` happened to the command's attempt.
SendRecord record_of(SendRecord::Kind kind, const std::string& action_id,
                     const std::optional<std::string>& attempt_id) {
  SendRecord record;
  record.kind = kind;
  record.action_id = action_id;
  record.attempt_id = attempt_id;
  record.at = util::time::sqlite_datetime(util::time::now());
  return record;
}

}  // namespace

// Only a session that cannot be opened fails the start. due_ begins as the earliest time there is,
// so the first call of relay works without waiting for a change.
util::Result<Relay> Relay::start(const std::string& profile_id) {
  auto session = outbox::RelaySession::open(profile_id);
  if (!session) return util::fail(session.error());
  // Watching starts before the first relay, so a file written in between is seen.
  std::unique_ptr<platform::DirectoryWatch> watch;
  if (auto opened = platform::DirectoryWatch::open(outbox::outbox_dir()))
    watch = std::move(*opened);
  else
    util::log::warn(kLog, "outbox watch failed: {}; the outbox is relayed at start only",
                    opened.error());
  return Relay(std::move(*session), std::move(watch));
}

int Relay::watch_fd() const {
  return watch_ ? watch_->descriptor() : -1;
}

void Relay::outbox_changed(Clock::time_point now) {
  if (!watch_) return;
  auto changed = watch_->take_changes();
  if (!changed) {
    util::log::warn(kLog, "outbox watch ended: {}", changed.error());
    watch_.reset();
    return;
  }
  if (!*changed) return;
  // Every change within the window starts it again, so a burst is relayed once; a stream that
  // never pauses is relayed kLongestWait after it began.
  if (!changes_began_) changes_began_ = now;
  // With changes at 0, 100 and 200 ms the relay is due at 350 ms. If they keep coming every 100
  // ms, the one at 900 ms would move it to 1050 ms, but the limit counted from the first holds it
  // at 1000 ms.
  due_ = std::min(now + kQuietWindow, *changes_began_ + kLongestWait);
}

void Relay::relay(Output& output, const StoreAccess& store, SendJournal& journal,
                  Clock::time_point now) {
  if (!due_ || now < *due_) return;
  // Both are cleared before the slots are tried, so that a held-up slot can set a new due time
  // below and the next burst starts its own kLongestWait.
  due_.reset();
  changes_began_.reset();
  for (Slot slot : {Slot::plan, Slot::command})
    if (!relay_slot(slot, output, store, journal)) due_ = now + kRetryAfter;
}

// Goes on claiming until one file is queued or nothing is left, since a dropped or set-aside file
// takes no place in the output. False comes only from a store that gives no verdict.
bool Relay::relay_slot(Slot slot, Output& output, const StoreAccess& store, SendJournal& journal) {
  for (const auto& [ticket, flight] : in_flight_)
    if (flight.claim.slot == slot) return true;  // one frame of a slot at a time
  while (auto claim = session_.claim(slot)) {
    auto command = util::parse_json(claim->text);
    if (!command || !command->is_object()) {
      session_.settle(*claim, Settle::set_aside, claim->claimed.string() + " is not a JSON object");
      continue;
    }
    if (is_stale_request(*command)) {
      session_.settle(*claim, Settle::dropped);
      continue;
    }
    InFlight flight{*claim, text_of(*command, "actionId"), text_of(*command, kAttemptKey)};
    if (slot == Slot::command) {
      auto db = store();
      auto verdict = db ? command_verdict(**db, *command) : util::fail(db.error());
      if (!verdict) {
        util::log::warn(kLog, "{} waits: the store cannot tell whether it is still wanted: {}",
                        claim->claimed.string(), verdict.error());
        // The file goes back before the pass ends, as nothing would settle this claim later.
        // Returning false makes relay look again after kRetryAfter, 1000 ms.
        session_.settle(*claim, Settle::put_back);
        return false;
      }
      if (*verdict == CommandVerdict::set_aside) {
        session_.settle(*claim, Settle::set_aside,
                        claim->claimed.string() +
                            " is not a command this system writes (its action or attempt is "
                            "missing, of the wrong type or unknown)");
        continue;
      }
      if (*verdict == CommandVerdict::drop) {
        util::log::info(kLog, "the command of action {} is no longer wanted; it is dropped",
                        flight.action_id.value_or("?"));
        session_.settle(*claim, Settle::dropped);
        continue;
      }
    }
    // A relayed action command carries both ids (command_verdict); any other carries neither.
    const bool attempt = flight.action_id && flight.attempt_id;
    auto ticket = output.send(*command);
    if (!ticket) {
      // Longer than the browser takes: it can never be delivered, so it is settled here.
      if (attempt) {
        SendRecord record =
            record_of(SendRecord::Kind::undeliverable, *flight.action_id, flight.attempt_id);
        record.error = fits_browser(util::dump_compact(*command)).error();
        journal.keep(std::move(record));
      }
      session_.settle(*claim, Settle::dropped);
      continue;
    }
    // Kept before the first byte goes out: a host killed while writing leaves the attempt
    // handed, never to be written again.
    if (attempt)
      journal.keep(record_of(SendRecord::Kind::handed, *flight.action_id, flight.attempt_id));
    // From here progress or end must settle the claim. The ids are moved away, so the records
    // above have to be made first.
    in_flight_.emplace(*ticket, std::move(flight));
    return true;
  }
  return true;
}

void Relay::progress(const Output::Progress& progress, SendJournal& journal,
                     Clock::time_point now) {
  for (Output::Ticket ticket : progress.started)
    if (auto flight = in_flight_.find(ticket);
        flight != in_flight_.end() && flight->second.attempt_id)
      platform::stop_point("first_byte");
  for (Output::Ticket ticket : progress.finished) {
    auto flight = in_flight_.find(ticket);
    if (flight == in_flight_.end()) continue;
    const InFlight& written = flight->second;
    platform::stop_point("last_byte");
    if (written.action_id && written.attempt_id) {
      journal.keep(record_of(SendRecord::Kind::relayed, *written.action_id, written.attempt_id));
      relayed_[*written.action_id].insert(*written.attempt_id);
    }
    platform::stop_point("relayed_record");
    session_.settle(written.claim, Settle::sent);
    platform::stop_point("claim_settled");
    if (written.action_id)
      util::log::info(kLog, "the command of action {} was written to the browser",
                      *written.action_id);
    // Erased last, because written refers into this entry.
    in_flight_.erase(flight);
    due_ = now;  // the next queued command is in the slot now
  }
}

std::optional<std::string> Relay::relayed_attempt(const std::string& action_id) const {
  auto found = relayed_.find(action_id);
  // When attempts a and b of one action were both written, the action alone does not tell which is
  // meant, so nothing is returned.
  if (found == relayed_.end() || found->second.size() != 1) return std::nullopt;
  return *found->second.begin();
}

// Frames reported finished have already left the map, so what remains was queued or only partly
// written. The output's last report must reach progress before this runs, or a frame written whole
// would go back to the outbox.
void Relay::end(SendJournal& journal) {
  for (auto& [ticket, flight] : in_flight_) {
    util::log::warn(kLog, "{} could not be written to the browser; it waits for the next host",
                    flight.claim.claimed.string());
    if (flight.action_id && flight.attempt_id)
      journal.keep(record_of(SendRecord::Kind::put_back, *flight.action_id, flight.attempt_id));
    session_.settle(flight.claim, Settle::put_back);
  }
  in_flight_.clear();
  session_.give_back();
}

}  // namespace native_messaging
