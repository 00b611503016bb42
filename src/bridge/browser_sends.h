// Sends and follows carried out by the browser extension, as attempts (store/attempts.h) whose
// commands wait in the outbox (bridge/outbox.h): what the application and the hosts record of
// them, and the rules that end them when the browser never answers or is gone.
//
// An attempt's life on this road: "claimed" (the action became "executing"), "queued" (its
// command, carrying "attemptId", is in the outbox), "handed" (a host took it to write its frame),
// "relayed" (the frame's last byte was written), or "put_back" (a host ended before writing it
// whole: it waits again, its clock stopped); then ended by the browser's answer; or withdrawn
// before any host took it; or "expired" by the 10-minute rule, which still takes the browser's
// late answer.
//
// A host keeps each record of a send (handed, relayed, put back, answered) in a file of its own in
// the Zomet folder's "results" folder before it acts on it (writes the frame, settles or removes
// the claim), and removes the file once the store took the record; the application applies every
// such file it finds, so a host killed at any moment loses nothing the browser confirmed.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/outbox.h"
#include "store/attempts.h"
#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace native_messaging {

// The member of a browser command that names its attempt.
inline constexpr const char* kAttemptKey = "attemptId";

// How long a command written to the browser may go without an answer, and the error it is then
// failed with.
inline constexpr std::chrono::minutes kUnconfirmedAfter{10};
inline constexpr std::string_view kUnconfirmedError =
    "The browser did not confirm it within 10 minutes — it may or may not have gone out";
// The errors of a send withdrawn before it reached the browser.
inline constexpr std::string_view kForgottenError =
    "Not sent: its browser was forgotten before the message was handed to it";
inline constexpr std::string_view kRemovedError =
    "Not sent: its browser was removed before the message was handed to it";
inline constexpr std::string_view kNeverHandedOnError =
    "Not sent: Zomet ended before the message was handed to the browser";
inline constexpr std::string_view kCommandGoneError =
    "Not sent: the message no longer waited for the browser when Zomet started";

// Whether the command, written as queue_browser_attempt writes it, fits in one frame to the
// browser. Error: fits_browser's.
util::Status fits_browser_as_attempt(const util::Json& command);

// Hands a claimed attempt to the browser profile: its command, with the attempt's id and the time
// it was queued added, goes into the outbox, and the attempt is recorded "queued". Errors: the
// outbox's refusal (the attempt is then still "claimed" and nothing was queued).
tl::expected<void, outbox::Refusal> queue_browser_attempt(local_state::Connection& db,
                                                          const local_state::Attempt& attempt,
                                                          const std::string& profile_id,
                                                          util::Json command);

// Takes the action's waiting command out of the outbox, when no host has it yet; whether it was
// withdrawn (it will never be relayed).
bool withdraw_action_command(const std::string& action_id);

// Withdraws the profile's waiting commands, plans and queue (forgetting or removing a browser):
// the sends and follows among them are failed with `error`, so none waits for a browser that is
// gone, and none goes out when it returns.
void withdraw_profile(local_state::Connection& db, std::string_view profile_id,
                      std::string_view error);

// Withdraws every waiting command and plan of every profile (a store reset, which then empties
// the actions): none goes out afterwards.
void withdraw_everything();

// A browser send or follow "executing" whose frame a host began writing kUnconfirmedAfter ago or
// longer (counted from its last byte once written) and that has no answer is failed with
// kUnconfirmedError; the browser's late answer still settles it. A send that waits in the outbox
// for its browser is never failed by the clock. Error: the store's listing.
util::Status fail_unconfirmed_browser_sends(local_state::Connection& db);

// At start, before anything sends: claims of hosts that no longer run go back to the outbox; then
// every record hosts kept is applied, and only then is an attempt claimed or queued whose command
// is nowhere in the outbox failed: no host can have written it, since a host keeps its record
// before it removes a claim. A claimed attempt whose command waits is recorded queued. Then
// fail_unconfirmed_browser_sends.
util::Status recover_browser_sends(local_state::Connection& db);

// What becomes of a command found in the outbox: relayed, dropped (a command of an older
// attempt, of a withdrawn, reset or ended action; an action the store no longer holds), or set
// aside as one this system never writes (an action command without a text "actionId" and
// "attemptId", or naming an attempt the store does not know or that is another action's).
enum class CommandVerdict { relay, drop, set_aside };
// Only a command whose attempt is its action's current one and still waits (claimed, queued, put
// back), with the action "executing", is relayed. Error: the store's (it is then neither relayed
// nor dropped yet).
util::Result<CommandVerdict> command_verdict(local_state::Connection& db,
                                             const util::Json& command);

// What a host records of the send path, in the order it happened; each is kept in a file of its
// own (SendJournal) until the store took it, from the host or from the application.
struct SendRecord {
  enum class Kind { handed, relayed, put_back, result, undeliverable };
  Kind kind = Kind::result;
  std::string action_id;
  std::optional<std::string> attempt_id;  // echoed by the browser, or the one relayed
  std::string at;                         // SQLite's datetime text of the moment
  bool ok = false;                        // result: the browser's outcome
  std::optional<std::string> result;      // result: the message id, or the whole answer
  std::optional<std::string> error;       // result: the browser's error; undeliverable: why
};

// Applies the record to the store. A record that names an action the store does not know, an
// attempt it does not know, or an attempt of another action is logged with both and changes
// nothing (it is done with, never tried again). A result is placed by the rule of
// store/attempts.h: the attempt it names (echoed by the browser, or the only one the host relayed
// for the action); without one, an ok settles the action through its newest attempt that reached
// a browser, and a failure only the action's one attempt that ever reached a browser. An answer
// that cannot be placed is logged with the action and changes nothing. The commands of attempts
// an ok withdrew are taken out of the outbox. Error: the store's (nothing changed; the record can
// be applied again).
util::Status apply_send_record(local_state::Connection& db, const SendRecord& record);

// A host's records on their way to the store, oldest first, each in a file of its own in the
// "results" folder from the moment it is kept until the store took it.
class SendJournal {
 public:
  // Writes the record's file, then keeps it; a file that cannot be written is logged, and the
  // record is then kept in memory alone.
  void keep(SendRecord record);
  // Applies the kept records in order, removing each one's file once applied; the first the store
  // cannot take stops the round and stays. Error: that record's.
  util::Status apply(local_state::Connection& db);
  bool empty() const { return kept_.empty(); }
  size_t size() const { return kept_.size(); }
  const SendRecord& front() const { return kept_.front().record; }

 private:
  struct Kept {
    SendRecord record;
    std::optional<std::filesystem::path> file;
  };
  std::deque<Kept> kept_;
};

// Applies and removes the records hosts kept, in the order they were kept; a file whose records
// the store did not take stays, with every file after it, for the next call. A file that cannot be
// read or parsed is set aside (util::files::set_aside); an entry that is not a regular file is left
// alone, logged once.
void apply_handed_over(local_state::Connection& db);

}  // namespace native_messaging
