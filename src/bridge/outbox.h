// The outbox: work for the browser extension, kept in files of the Zomet folder. This module is
// their one owner: the application and every host process change them only through it, and every
// change of a profile's files is made under that profile's lock.
//
// For each browser profile (named by profile_file_name):
//   outbox/plan-{name}.json       the plan waiting to be relayed (replaced by a newer plan)
//   outbox/cmd-{name}.json        the command slot: the next command to be relayed
//   outbox/.{file}.relay-{token}-{n}  a file claimed by the host whose owner file
//                                 outbox/.relay-owner-{token}.lock it holds locked
//   outbox-queue/{name}/{place}.json  the commands waiting behind the slot, by place
//   outbox-queue/{name}.lock      the profile's lock
//   outbox-queue/{name}.plan      the plan last relayed to the profile, for the next host
// Hosts watch and read only "outbox"; the queue lies beside it.
//
// Order: a command waits in the slot until a host claims it (renames it to a claim name of its
// own) and settles the claim: sent, dropped, or put back under its name. While the slot holds a
// file or a running host's claim, every new command joins the end of the queue (one that carries
// no action replaces a last queued one that carries none, and a slot holding no action), and the
// oldest queued command moves into the slot once it is free. So commands reach the browser in the
// order they were written, and one put back keeps its place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace native_messaging::outbox {

namespace fs = std::filesystem;

// The folders and a profile's files, as paths under the Zomet folder.
fs::path outbox_dir();
fs::path queue_root();
fs::path command_path(std::string_view profile_id);
fs::path plan_path(std::string_view profile_id);

// Whether the command carries an action ("send_message" or "follow_user").
bool is_action_command(const util::Json& command);

// Why write_command refused a command, and whether the refusal passes: only a queue with no place
// left does (it frees up as hosts relay); every other (an id never served, a text the browser
// would not take, folders that cannot be made or written, a full disk) lasts.
struct Refusal {
  enum Kind { lasts, passes };
  std::string text;
  Kind kind = lasts;
};

// Writes a command (any type but "set_state") for the profile, by the order rules above. Errors:
// check_profile_id's, the system's text.
tl::expected<void, Refusal> write_command(std::string_view profile_id, const util::Json& command);

// Writes the profile's plan, unless it is the plan already waiting or, with none waiting, the plan
// last relayed to the profile. Errors: check_profile_id's, the system's text.
util::Status write_plan(std::string_view profile_id, const util::Json& plan);

// Which commands a call takes.
using CommandFilter = std::function<bool(const util::Json& command)>;

// A command taken out of the outbox before any host relayed it.
struct Withdrawn {
  std::string profile_name;  // the profile's file name
  util::Json command;
};

// Takes out the waiting commands that `wanted` picks: in the slot, in the queue, or under a claim
// of a host that no longer runs; of the profile, or of every profile. A command under the claim of
// a running host is being relayed and stays. Files that cannot be read are left alone.
std::vector<Withdrawn> withdraw(const CommandFilter& wanted,
                                std::optional<std::string_view> profile_id = std::nullopt);

// Withdraws every waiting command of the profile (or of every profile), and removes its plan and
// its last relayed plan.
std::vector<Withdrawn> clear(std::optional<std::string_view> profile_id);

// Where the commands that `wanted` picks stand: waiting (slot, queue, or the claim of a host that
// no longer runs), being relayed (claimed by a running host), or nowhere.
enum class Place { nowhere, waiting, relaying };
Place place_of(const CommandFilter& wanted);

// The files of one profile as one host relays them: the claims it holds and the owner file that
// tells other processes it runs. Claims of the profile's files left by hosts that no longer run
// are taken back when the session opens.
class RelaySession {
 public:
  enum class Slot { plan, command };
  // A claimed file and what it held. `replayed`: the last relayed plan, sent again to a session
  // that found no plan waiting; it has no file.
  struct Claim {
    Slot slot;
    fs::path claimed;  // under the Zomet folder
    std::string text;
    bool replayed = false;
  };
  enum class Settle { sent, dropped, put_back, set_aside };

  // Error: check_profile_id's, the system's text when the owner file cannot be made.
  static util::Result<RelaySession> open(std::string_view profile_id);
  RelaySession(RelaySession&& other) noexcept;
  RelaySession& operator=(RelaySession&& other) noexcept;
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;
  // give_back(), then the owner file is removed.
  ~RelaySession();

  const std::string& profile_id() const;

  // Claims the slot's file: nothing when it holds none (or this session holds its claim already).
  // The first claim of the plan slot in a session, with no plan waiting, replays the last relayed
  // plan. A file that is not a regular file is left alone with a log line.
  std::optional<Claim> claim(Slot slot);
  // Settles a claim: sent or dropped deletes the file (a sent plan becomes the last relayed one);
  // put back returns it under its name (a plan that a newer one replaced meanwhile is dropped).
  // Set aside (a file this system never writes) moves it out of the way, logged with `why`
  // (util::files::set_aside). Then the oldest queued command moves into a free slot.
  void settle(const Claim& claim, Settle how, std::string_view why = {});
  // Puts back every claim not settled yet.
  void give_back();

  struct State;

 private:
  explicit RelaySession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Takes back, under each profile's lock, the claims of hosts that no longer run (of one profile,
// or of every profile), and removes their owner files.
void take_back_stale_claims(std::optional<std::string_view> profile_id = std::nullopt);

}  // namespace native_messaging::outbox
