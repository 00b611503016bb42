// A host's relay: the profile's plan and command files, claimed from the outbox one at a time and
// written to the browser through the host's output, once the host learned its profile and again
// 150 ms after every burst of changes in the outbox. Everything happens on the host's one loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // its way. A command is relayed only while command_still_wanted; one that is not, an unparsable
  // file and a stale fetch or sync request are dropped; one too long for the browser is dropped
  // and, when it carries an attempt, recorded undeliverable. What the store must learn joins
  // `records`.
  void relay(Output& output, const StoreAccess& store, std::vector<SendRecord>& records,
             Clock::time_point now);
  // What the output wrote: a frame begun is recorded handed, a whole one relayed and its claim
  // settled as sent (however the host ends afterwards, it never goes back).
  void progress(const Output::Progress& progress, std::vector<SendRecord>& records,
                Clock::time_point now);
  // The attempt of the action whose command this host wrote, if any.
  std::optional<std::string> relayed_attempt(const std::string& action_id) const;
  // The host is ending: every claim whose frame was not written whole goes back to the outbox.
  void end();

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
                  std::vector<SendRecord>& records);

  outbox::RelaySession session_;
  std::unique_ptr<platform::DirectoryWatch> watch_;
  std::map<Output::Ticket, InFlight> in_flight_;
  std::map<std::string, std::string> relayed_;  // action → attempt
  std::optional<Clock::time_point> due_ = Clock::time_point::min();
};

}  // namespace native_messaging
