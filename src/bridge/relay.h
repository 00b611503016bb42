// A host's relay: the profile's plan and command files, claimed from the outbox one at a time and
// written to the browser through the host's output, once the host learned its profile and again
// 150 ms after every burst of changes in the outbox, and at most 1 s after a steady stream of them
// began. Everything happens on the host's one loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bridge/browser_sends.h"
#include "bridge/frames.h"
#include "bridge/outbox.h"
#include "platform/dir_watch.h"
#include "store/open.h"
#include "util/result.h"

namespace native_messaging {

class Relay {
 public:
  using Clock = std::chrono::steady_clock;
  // The host's store connection, opened on first use.
  using StoreAccess = std::function<util::Result<local_state::Connection*>()>;

  // The quiet time after a change in the outbox before the relay looks again.
  static constexpr std::chrono::milliseconds kQuietWindow{150};
  // The longest a stream of changes delays a relay.
  static constexpr std::chrono::milliseconds kLongestWait{1000};
  // How soon a relay held up by an unreadable store looks again.
  static constexpr std::chrono::milliseconds kRetryAfter{1000};

  // Starts relaying the profile's files: its session (which takes back what ended hosts left) and
  // a watch of the outbox; without a watch it relays at start only (logged). Error: the session's.
  static util::Result<Relay> start(const std::string& profile_id);

  // The watch's descriptor, to wait on beside the host's others; -1 without one.
  int watch_fd() const;
  // After the watch's descriptor was readable: a relay is due once the outbox is quiet.
  void outbox_changed(Clock::time_point now);
  // When the relay is due next; nothing when it waits for a change.
  std::optional<Clock::time_point> due() const { return due_; }

  // Relays what waits, when due: the plan, then the command, each once no frame of its slot is on
  // its way. A command is relayed only by command_verdict; a stale fetch or sync request and a
  // command no longer wanted are dropped; a file that is not JSON, or a command this system never
  // writes, is set aside; one too long for the browser is dropped and, when it carries an
  // attempt, recorded undeliverable. A command given to the output is recorded handed before its
  // first byte is written. Records are kept in `journal`.
  void relay(Output& output, const StoreAccess& store, SendJournal& journal, Clock::time_point now);
  // What the output wrote: a whole frame is recorded relayed, and only then its claim settled as
  // sent (however the host ends afterwards, it never goes back).
  void progress(const Output::Progress& progress, SendJournal& journal, Clock::time_point now);
  // The attempt of the action whose command this host wrote, when it wrote one attempt's only.
  std::optional<std::string> relayed_attempt(const std::string& action_id) const;
  // The host is ending: every claim whose frame was not written whole is recorded put back, then
  // goes back to the outbox.
  void end(SendJournal& journal);

 private:
  struct InFlight {
    outbox::RelaySession::Claim claim;
    std::optional<std::string> action_id;
    std::optional<std::string> attempt_id;
  };
  Relay(outbox::RelaySession session, std::unique_ptr<platform::DirectoryWatch> watch)
      : session_(std::move(session)), watch_(std::move(watch)) {}
  // Claims and queues the slot's file; false when the slot is held up (retry later).
  bool relay_slot(outbox::RelaySession::Slot slot, Output& output, const StoreAccess& store,
                  SendJournal& journal);

  outbox::RelaySession session_;
  std::unique_ptr<platform::DirectoryWatch> watch_;
  std::map<Output::Ticket, InFlight> in_flight_;
  std::map<std::string, std::set<std::string>> relayed_;  // action → its attempts written
  std::optional<Clock::time_point> due_ = Clock::time_point::min();
  // When the changes that the coming relay waits for began.
  std::optional<Clock::time_point> changes_began_;
};

}  // namespace native_messaging
