#include "bridge/outbox.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <random>
#include <set>

#include "bridge/frames.h"
#include "bridge/host_files.h"
#include "util/file_bounds.h"
#include "util/files.h"
#include "util/folder.h"
#include "util/log.h"
#include "util/log_once.h"
#include "util/paths.h"

namespace native_messaging::outbox {

namespace {

using util::fail;
using util::Result;
using util::Status;
using util::folder::Folder;
namespace folder = util::folder;

constexpr const char* kLog = "native_messaging";
constexpr std::string_view kOutbox = "outbox";
constexpr std::string_view kQueue = "outbox-queue";
// Every file of the outbox holds one command for the browser.
constexpr std::uint64_t kCommandBytes =
    util::files::bound_of(util::files::FileKind::command).max_bytes;
constexpr std::string_view kClaimMark = ".relay-";
constexpr std::string_view kOwnerPrefix = ".relay-owner-";
constexpr std::string_view kOwnerSuffix = ".lock";
// Queue places are 20-digit numbers; a queue starts in the middle, so it grows both ways.
constexpr unsigned long long kFirstPlace = 1'000'000'000'000ULL;
constexpr unsigned long long kLastPlace = 9'999'999'999'999'999'999ULL;

// The names of one profile's files.
struct Names {
  std::string name;

  std::string command_file() const { return "cmd-" + name + ".json"; }
  std::string plan_file() const { return "plan-" + name + ".json"; }
  std::string slot_file(RelaySession::Slot slot) const {
    return slot == RelaySession::Slot::plan ? plan_file() : command_file();
  }
  fs::path in_outbox(const std::string& file) const { return fs::path(kOutbox) / file; }
  fs::path command() const { return in_outbox(command_file()); }
  fs::path plan() const { return in_outbox(plan_file()); }
  fs::path queue() const { return fs::path(kQueue) / name; }
  fs::path lock() const { return fs::path(kQueue) / (name + ".lock"); }
  fs::path sent_plan() const { return fs::path(kQueue) / (name + ".plan"); }
};

Result<Folder> open_home() {
  return Folder::open(paths::zomet_home());
}

// What a claim name tells: the claimed file's own name and its claimer's owner token.
struct ClaimName {
  std::string file;
  std::string owner;
};

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '_';
}

std::optional<ClaimName> parse_claim_name(std::string_view claimed) {
  if (!claimed.starts_with('.')) return std::nullopt;
  const size_t mark = claimed.rfind(kClaimMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = claimed.substr(mark + kClaimMark.size());
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  std::string_view owner = rest.substr(0, dash);
  std::string_view counter = rest.substr(dash + 1);
  if (!std::all_of(owner.begin(), owner.end(), is_token_char) ||
      !std::all_of(counter.begin(), counter.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return ClaimName{std::string(claimed.substr(1, mark - 1)), std::string(owner)};
}

std::string owner_file(std::string_view token) {
  return std::string(kOwnerPrefix) + std::string(token) + std::string(kOwnerSuffix);
}

// Whether the host of `token` still runs: it holds its owner file locked for as long as it runs,
// and the kernel lets the lock go however it ends. A missing owner file, one that can be locked,
// and anything under that name that is not a lock file of ours all tell an ended host.
bool owner_runs(const Folder& home, std::string_view token) {
  auto held = home.lock(fs::path(kOutbox) / owner_file(token), folder::LockMode::shared,
                        folder::LockWait::try_once, folder::IfMissing::fail);
  return !held && held.error().code() == util::ErrorCode::lock_held;
}

std::vector<folder::Entry> entries_of(const Folder& home, const fs::path& relative) {
  auto listed = home.entries(relative);
  if (!listed) {
    if (!folder::is_missing(listed.error()))
      util::log::warn(kLog, "{} cannot be listed: {}", relative.string(), listed.error());
    return {};
  }
  return std::move(*listed);
}

std::optional<util::Json> read_command(const Folder& home, const fs::path& relative) {
  auto text = home.read(relative, kCommandBytes);
  if (!text) return std::nullopt;
  return util::parse_json(*text);
}

// A queue entry and its place.
struct Queued {
  unsigned long long place;
  fs::path path;
};

fs::path place_path(const Names& names, unsigned long long place) {
  char file[32];
  std::snprintf(file, sizeof file, "%020llu.json", place);
  return names.queue() / file;
}

// A profile's files, held under its lock for the life of the value.
class Locked {
 public:
  static Result<Locked> take(const Folder& home, Names names) {
    if (auto made = home.make_folders(kQueue); !made) return fail(made.error());
    auto lock = home.lock(names.lock(), folder::LockMode::exclusive, folder::LockWait::wait);
    if (!lock) return fail(lock.error());
    return Locked(home, std::move(names), std::move(*lock));
  }

  const Names& names() const { return names_; }
  const Folder& home() const { return home_; }

  // The queue, oldest first. Names that are not places of ours (a temporary file, something
  // another program put there) are no entries; what is not a regular file is skipped aloud.
  std::vector<Queued> queue() const {
    std::vector<Queued> queued;
    for (const folder::Entry& entry : entries_of(home_, names_.queue())) {
      const std::string& name = entry.name;
      unsigned long long place = 0;
      const bool numbered = name.size() == 25 && name.ends_with(".json");
      const char* end = name.data() + (numbered ? 20 : 0);
      auto [stop, error] = std::from_chars(name.data(), end, place);
      if (!numbered || error != std::errc() || stop != end || place == 0 || place > kLastPlace)
        continue;
      if (entry.kind != folder::EntryKind::regular) {
        util::log::warn(kLog, "{} is not a regular file; it is skipped",
                        (names_.queue() / name).string());
        continue;
      }
      queued.push_back({place, names_.queue() / name});
    }
    std::sort(queued.begin(), queued.end(),
              [](const Queued& a, const Queued& b) { return a.place < b.place; });
    return queued;
  }

  // The claims of this profile's two files in the outbox, with whether their host runs.
  struct HeldClaim {
    fs::path path;
    ClaimName name;
    bool live;
  };
  std::vector<HeldClaim> claims() const {
    std::vector<HeldClaim> held;
    const std::string command = names_.command_file();
    const std::string plan = names_.plan_file();
    for (const folder::Entry& entry : entries_of(home_, kOutbox)) {
      auto claim = parse_claim_name(entry.name);
      if (!claim || (claim->file != command && claim->file != plan)) continue;
      const bool live = owner_runs(home_, claim->owner);
      held.push_back({fs::path(kOutbox) / entry.name, std::move(*claim), live});
    }
    return held;
  }

  bool exists(const fs::path& relative) const {
    auto listed = home_.read(relative, kCommandBytes);
    return listed || !folder::is_missing(listed.error());
  }

  // What stands under a slot's name: nothing, a file (or something that cannot be read now), or a
  // stray entry that holds no file of ours and that a file renamed into place replaces: a FIFO, a
  // socket, a device or a link (never a folder, which a rename does not replace).
  enum class Holds { nothing, file, stray };
  Holds what_stands(const fs::path& relative) const {
    auto read = home_.read(relative, kCommandBytes);
    if (read) return Holds::file;
    if (folder::is_missing(read.error())) return Holds::nothing;
    if (read.error().code() == util::ErrorCode::not_regular_file ||
        read.error().code() == util::ErrorCode::link_refused)
      return Holds::stray;
    return Holds::file;
  }

  // Whether the command slot is taken: by a file, or by the claim of a running host. A stray
  // entry under the slot's name holds no command, so the slot counts as free, and the command
  // that moves into it replaces the entry.
  bool command_slot_taken() const {
    return what_stands(names_.command()) == Holds::file || command_slot_claimed();
  }

  // Renames a file into its slot, replacing a stray entry there; false when the slot is taken (or
  // the rename fails).
  bool move_into_slot(const fs::path& from, const std::string& file) const {
    const fs::path slot = names_.in_outbox(file);
    if (what_stands(slot) == Holds::stray) return bool(home_.rename(from, slot));
    return bool(home_.rename_unless_taken(from, slot));
  }

  bool command_slot_claimed() const {
    for (const HeldClaim& claim : claims())
      if (claim.live && claim.name.file == names_.command_file()) return true;
    return false;
  }

  // A command at the end of the queue (where one carrying no action replaces a last queued one
  // carrying none), or at its front.
  // `full`, when given, is set when the queue has no place left (a refusal that passes once a
  // host takes what waits).
  Status enqueue(const util::Json& command, bool at_front, bool* full = nullptr) const {
    if (auto made = home_.make_folders(names_.queue()); !made) return fail(made.error());
    auto queued = queue();
    const std::string text = util::dump_compact(command);
    if (!at_front && !queued.empty() && !is_action_command(command)) {
      auto last = read_command(home_, queued.back().path);
      if (last && !is_action_command(*last)) return home_.write_atomic(queued.back().path, text);
    }
    unsigned long long place = kFirstPlace;
    if (!queued.empty()) {
      place = at_front ? queued.front().place - 1 : queued.back().place + 1;
      if (place == 0 || place > kLastPlace) {
        if (full) *full = true;
        return fail("the outbox queue of " + names_.name + " is full");
      }
    }
    return home_.write_atomic(place_path(names_, place), text);
  }

  // Moves the oldest queued command into the command slot while it is free.
  void promote() const {
    if (command_slot_taken()) return;
    for (const Queued& next : queue()) {
      if (move_into_slot(next.path, names_.command_file())) return;
      if (command_slot_taken()) return;
      util::log::warn(kLog, "queued {} could not become the command; it is skipped",
                      next.path.string());
    }
  }

  // Puts a claimed or stale file back under its name; a command whose name is taken goes to the
  // front of the queue, a plan whose name a newer plan took is dropped.
  void put_back(const fs::path& claimed, const std::string& file) const {
    const fs::path slot = names_.in_outbox(file);
    if (move_into_slot(claimed, file)) return;
    if (file == names_.command_file() && exists(slot)) {
      auto command = read_command(home_, claimed);
      if (command) {
        if (auto queued = enqueue(*command, true); !queued) {
          util::log::warn(kLog, "unsent {} could not be queued again: it waits as {}: {}",
                          slot.string(), claimed.string(), queued.error());
          return;
        }
      }
    }
    if (auto removed = home_.remove(claimed); !removed && !folder::is_missing(removed.error()))
      util::log::warn(kLog, "{} could not be removed: {}", claimed.string(), removed.error());
  }

  // Takes back the claims of this profile's files that hosts no longer running left behind.
  void take_back_stale() const {
    for (const HeldClaim& claim : claims()) {
      if (claim.live) continue;
      util::log::info(kLog, "taking back {} left by an ended host", claim.path.string());
      put_back(claim.path, claim.name.file);
    }
  }

  // Takes the commands `wanted` picks out of the slot and the queue.
  void withdraw(const CommandFilter& wanted, std::vector<Withdrawn>& out) const {
    take_back_stale();
    std::vector<fs::path> candidates;
    if (!command_slot_claimed()) candidates.push_back(names_.command());
    for (const Queued& queued : queue()) candidates.push_back(queued.path);
    for (const fs::path& path : candidates) {
      auto command = read_command(home_, path);
      if (!command || !wanted(*command)) continue;
      if (auto removed = home_.remove(path); !removed) {
        if (!folder::is_missing(removed.error()))
          util::log::warn(kLog, "{} could not be withdrawn: {}", path.string(), removed.error());
        continue;
      }
      out.push_back({names_.name, std::move(*command)});
    }
    promote();
  }

  Place place_of(const CommandFilter& wanted) const {
    auto picks = [&](const fs::path& path) {
      auto command = read_command(home_, path);
      return command && wanted(*command);
    };
    for (const HeldClaim& claim : claims())
      if (picks(claim.path)) return claim.live ? Place::relaying : Place::waiting;
    if (picks(names_.command())) return Place::waiting;
    for (const Queued& queued : queue())
      if (picks(queued.path)) return Place::waiting;
    return Place::nowhere;
  }

 private:
  Locked(const Folder& home, Names names, folder::FileLock lock)
      : home_(home), names_(std::move(names)), lock_(std::move(lock)) {}

  const Folder& home_;
  Names names_;
  folder::FileLock lock_;
};

Names names_of(std::string_view profile_id) {
  return Names{profile_file_name(profile_id)};
}

// The profile names that have files: in the outbox (slot files and claims) and queues.
std::set<std::string> profile_names(const Folder& home) {
  std::set<std::string> names;
  auto add = [&](std::string_view file) {
    for (std::string_view prefix : {"cmd-", "plan-"})
      if (file.starts_with(prefix) && file.ends_with(".json") && file.size() > prefix.size() + 5)
        names.emplace(file.substr(prefix.size(), file.size() - prefix.size() - 5));
  };
  for (const folder::Entry& entry : entries_of(home, kOutbox)) {
    if (auto claim = parse_claim_name(entry.name))
      add(claim->file);
    else
      add(entry.name);
  }
  for (const folder::Entry& entry : entries_of(home, kQueue)) {
    if (entry.kind == folder::EntryKind::folder) names.insert(entry.name);
    if (entry.kind == folder::EntryKind::regular && entry.name.ends_with(".plan"))
      names.insert(entry.name.substr(0, entry.name.size() - 5));
  }
  return names;
}

// Runs `step` on each profile's files under its lock: of one profile, or of every profile.
template <class Step>
void for_each_profile(const Folder& home, std::optional<std::string_view> profile_id, Step&& step) {
  std::vector<Names> all;
  if (profile_id)
    all.push_back(names_of(*profile_id));
  else
    for (const std::string& name : profile_names(home)) all.push_back(Names{name});
  for (Names& names : all) {
    auto locked = Locked::take(home, names);
    if (!locked) {
      util::log::warn(kLog, "outbox of {} not reached: {}", names.name, locked.error());
      continue;
    }
    step(*locked);
  }
}

// Removes the owner files of hosts that have ended.
void remove_ended_owners(const Folder& home) {
  for (const folder::Entry& entry : entries_of(home, kOutbox)) {
    const std::string& name = entry.name;
    if (!name.starts_with(kOwnerPrefix) || !name.ends_with(kOwnerSuffix) ||
        name.size() <= kOwnerPrefix.size() + kOwnerSuffix.size())
      continue;
    const std::string token =
        name.substr(kOwnerPrefix.size(), name.size() - kOwnerPrefix.size() - kOwnerSuffix.size());
    if (!owner_runs(home, token)) (void)home.remove(fs::path(kOutbox) / name);
  }
}

// A token no other host has: 128 random bits.
std::string new_owner_token() {
  std::random_device random;
  char token[33];
  std::snprintf(token, sizeof token, "%08x%08x%08x%08x", random(), random(), random(), random());
  return token;
}

}  // namespace

fs::path outbox_dir() {
  return paths::zomet_home() / kOutbox;
}
fs::path queue_root() {
  return paths::zomet_home() / kQueue;
}
fs::path command_path(std::string_view profile_id) {
  return paths::zomet_home() / names_of(profile_id).command();
}
fs::path plan_path(std::string_view profile_id) {
  return paths::zomet_home() / names_of(profile_id).plan();
}

bool is_action_command(const util::Json& command) {
  const std::string* type = util::string_member(command, "type");
  return type && (*type == "send_message" || *type == "follow_user");
}

namespace {
// Runs `write` with the compact text of `value` on the profile's files under its lock, once the
// id is one served and the text one the browser takes.
template <class Write>
Status write_for_profile(std::string_view profile_id, const util::Json& value, Write&& write) {
  if (auto valid = check_profile_id(profile_id); !valid) return valid;
  const std::string text = util::dump_compact(value);
  if (auto fits = fits_browser(text); !fits) return fits;
  auto home = open_home();
  if (!home) return fail(home.error());
  if (auto made = home->make_folders(kOutbox); !made) return fail(made.error());
  auto locked = Locked::take(*home, names_of(profile_id));
  if (!locked) return fail(locked.error());
  return write(*locked, text);
}
}  // namespace

tl::expected<void, Refusal> write_command(std::string_view profile_id, const util::Json& command) {
  bool full = false;
  auto written =
      write_for_profile(profile_id, command, [&](const Locked& locked, const std::string& text) {
        locked.take_back_stale();
        const Names& names = locked.names();
        // A newer command replaces one in the slot that no host has claimed yet, unless that one
        // carries an action; otherwise it waits its turn.
        bool waits = !locked.queue().empty() || locked.command_slot_claimed();
        if (!waits && locked.exists(names.command())) {
          auto pending = read_command(locked.home(), names.command());
          waits = pending && is_action_command(*pending);
        }
        if (!waits) return locked.home().write_atomic(names.command(), text);
        if (auto queued = locked.enqueue(command, false, &full); !queued) return queued;
        locked.promote();
        return Status{};
      });
  if (!written)
    return tl::unexpected(Refusal{written.error(), full ? Refusal::passes : Refusal::lasts});
  return {};
}

Status write_plan(std::string_view profile_id, const util::Json& plan) {
  return write_for_profile(profile_id, plan, [](const Locked& locked, const std::string& text) {
    const Names& names = locked.names();
    const Folder& home = locked.home();
    // The profile has this plan when it waits already, or, with none waiting, was relayed last.
    auto waiting = home.read(names.plan(), kCommandBytes);
    if (waiting ? *waiting == text
                : home.read(names.sent_plan(), kCommandBytes).value_or("") == text)
      return Status{};
    return home.write_atomic(names.plan(), text);
  });
}

std::vector<Withdrawn> withdraw(const CommandFilter& wanted,
                                std::optional<std::string_view> profile_id) {
  std::vector<Withdrawn> out;
  auto home = open_home();
  if (!home) return out;
  for_each_profile(*home, profile_id, [&](const Locked& locked) { locked.withdraw(wanted, out); });
  return out;
}

std::vector<Withdrawn> clear(std::optional<std::string_view> profile_id) {
  std::vector<Withdrawn> out;
  auto home = open_home();
  if (!home) return out;
  for_each_profile(*home, profile_id, [&](const Locked& locked) {
    locked.withdraw([](const util::Json&) { return true; }, out);
    const Names& names = locked.names();
    for (const fs::path& path : {names.plan(), names.sent_plan()}) (void)home->remove(path);
  });
  return out;
}

Place place_of(const CommandFilter& wanted) {
  auto home = open_home();
  if (!home) return Place::nowhere;
  Place found = Place::nowhere;
  for_each_profile(*home, std::nullopt, [&](const Locked& locked) {
    if (found == Place::nowhere) found = locked.place_of(wanted);
  });
  return found;
}

void take_back_stale_claims(std::optional<std::string_view> profile_id) {
  auto home = open_home();
  if (!home) return;
  for_each_profile(*home, profile_id, [](const Locked& locked) {
    locked.take_back_stale();
    locked.promote();
  });
  remove_ended_owners(*home);
}

struct RelaySession::State {
  std::string profile_id;
  Names names;
  Folder home;
  std::string token;
  folder::FileLock owner;
  std::vector<Claim> held;
  bool replay_plan = true;
  unsigned counter = 0;
  // The slot entries found that cannot be relayed, each logged once.
  util::log::OnceByKey told;
};

Result<RelaySession> RelaySession::open(std::string_view profile_id) {
  if (auto valid = check_profile_id(profile_id); !valid) return fail(valid.error());
  auto home = open_home();
  if (!home) return fail(home.error());
  if (auto made = home->make_folders(kOutbox); !made) return fail(made.error());
  // The owner file appears under its name already locked (made under another name, locked, then
  // renamed), so nobody takes it for the file of an ended host.
  const std::string token = new_owner_token();
  const fs::path owner = fs::path(kOutbox) / owner_file(token);
  const fs::path making = fs::path(kOutbox) / (owner_file(token) + ".new");
  auto lock = home->lock(making, folder::LockMode::exclusive, folder::LockWait::try_once);
  if (!lock) return fail("claims cannot name their owner: " + lock.error());
  if (auto renamed = home->rename(making, owner); !renamed) {
    (void)home->remove(making);
    return fail("claims cannot name their owner: " + renamed.error());
  }
  auto state = std::unique_ptr<State>(new State{std::string(profile_id),
                                                names_of(profile_id),
                                                std::move(*home),
                                                token,
                                                std::move(*lock),
                                                {},
                                                true,
                                                0,
                                                {}});
  take_back_stale_claims(profile_id);
  return RelaySession(std::move(state));
}

RelaySession::RelaySession(std::unique_ptr<State> state) : state_(std::move(state)) {}
RelaySession::RelaySession(RelaySession&& other) noexcept = default;
RelaySession& RelaySession::operator=(RelaySession&& other) noexcept = default;

RelaySession::~RelaySession() {
  if (!state_) return;
  give_back();
  (void)state_->home.remove(fs::path(kOutbox) / owner_file(state_->token));
}

const std::string& RelaySession::profile_id() const {
  return state_->profile_id;
}

std::optional<RelaySession::Claim> RelaySession::claim(Slot slot) {
  State& s = *state_;
  for (const Claim& held : s.held)
    if (held.slot == slot) return std::nullopt;
  auto locked = Locked::take(s.home, s.names);
  if (!locked) {
    util::log::warn(kLog, "outbox of {} not reached: {}", s.names.name, locked.error());
    return std::nullopt;
  }
  const std::string file = s.names.slot_file(slot);
  const fs::path path = s.names.in_outbox(file);
  const bool replay = slot == Slot::plan && std::exchange(s.replay_plan, false);
  // A stray entry under the command slot's name keeps no command from moving up.
  if (slot == Slot::command && locked->what_stands(path) == Locked::Holds::stray) locked->promote();
  auto text = s.home.read(path, kCommandBytes);
  if (!text) {
    if (folder::is_missing(text.error())) {
      if (!replay) return std::nullopt;
      auto last = s.home.read(s.names.sent_plan(), kCommandBytes);
      if (!last) return std::nullopt;
      return Claim{slot, {}, std::move(*last), true};
    }
    // A file past the bound is moved out of the slot's way, so the commands after it go on.
    if (text.error().code() == util::ErrorCode::past_bound) {
      util::files::set_aside(paths::zomet_home() / path,
                             path.string() + " is larger than a command may be");
      return std::nullopt;
    }
    // Told once per host: every change in the outbox brings the relay here again.
    if (s.told.first(text.error() + ":" + path.string()))
      util::log::warn(kLog, "{} cannot be relayed ({}); it is left alone", path.string(),
                      text.error());
    return std::nullopt;
  }
  const fs::path claimed = s.names.in_outbox("." + file + std::string(kClaimMark) + s.token + "-" +
                                             std::to_string(s.counter++));
  if (auto renamed = s.home.rename_unless_taken(path, claimed); !renamed) {
    util::log::warn(kLog, "{} could not be claimed: {}", path.string(), renamed.error());
    return std::nullopt;
  }
  s.held.push_back({slot, claimed, std::move(*text), false});
  return s.held.back();
}

void RelaySession::settle(const Claim& settled, Settle how, std::string_view why) {
  State& s = *state_;
  if (settled.replayed) return;
  auto held = std::find_if(s.held.begin(), s.held.end(),
                           [&](const Claim& c) { return c.claimed == settled.claimed; });
  if (held == s.held.end()) return;
  // Taken out of the list before it is erased: `settled` may be that very entry.
  const Claim claim = std::move(*held);
  s.held.erase(held);
  auto locked = Locked::take(s.home, s.names);
  if (!locked) {
    // The claim stays on disk under this host's name and is taken back once it has ended.
    util::log::warn(kLog, "{} not settled: {}", claim.claimed.string(), locked.error());
    return;
  }
  const std::string file = s.names.slot_file(claim.slot);
  if (how == Settle::put_back) {
    locked->put_back(claim.claimed, file);
  } else if (how == Settle::set_aside) {
    util::files::set_aside(paths::zomet_home() / claim.claimed, why);
  } else {
    if (how == Settle::sent && claim.slot == Slot::plan)
      (void)s.home.write_atomic(s.names.sent_plan(), claim.text);
    if (auto removed = s.home.remove(claim.claimed); !removed)
      util::log::warn(kLog, "{} could not be removed: {}", claim.claimed.string(), removed.error());
  }
  locked->promote();
}

void RelaySession::give_back() {
  while (!state_->held.empty()) settle(state_->held.front(), Settle::put_back);
}

}  // namespace native_messaging::outbox
