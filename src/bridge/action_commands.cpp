/*
 * Keeps each profile's browser commands in order using files alone: no command is cached, so every
 * call reads the folders again. New commands pass from write_command either straight to the
 * command file or through enqueue_locked to promote_locked, which moves the first movable entry
 * into place. Functions that change these files take a ProfileLock first, and the helpers ending
 * in _locked rely on the caller holding it. The command file's name can still be taken or freed
 * meanwhile, so queue entries move there only if it is free, and a withdrawal renames the file
 * before judging it.
 */
#include "bridge/action_commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "bridge/host_files.h"
#include "bridge/outbox.h"
#include "bridge/outbox_claims.h"
#include "store/actions.h"
#include "util/files.h"
#include "util/log.h"

namespace native_messaging {
namespace {

namespace files = util::files;
constexpr const char* kLog = "native_messaging";
// Queue files are numbered from here, upwards for the end and downwards for the front.
constexpr unsigned long long kFirstPlace = 1'000'000'000'000ULL;

// Beside the outbox, so a host sees only the files it relays.
fs::path queue_root() {
  return outbox_dir().parent_path() / "outbox-queue";
}
fs::path queue_dir(const std::string& safe_profile) {
  return queue_root() / safe_profile;
}

// The profile's lock file, held exclusively for the life of the value.
class ProfileLock {
 public:
  // Blocks until the lock is free. Each call opens the file anew and flock belongs to that
  // opening, so taking the same profile's lock again while holding it would wait forever; code
  // under the lock calls promote_locked, not promote_queued_command.
  static util::Result<ProfileLock> take(const std::string& safe_profile) {
    if (auto made = files::create_dirs(queue_root()); !made) return util::fail(made.error());
    const fs::path path = queue_root() / (safe_profile + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return util::fail(files::os_error_text(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return util::fail(files::os_error_text(error));
    }
    return ProfileLock(fd);
  }
  // The source is left with -1, so its destructor closes nothing and the lock passes on unbroken.
  ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ProfileLock& operator=(ProfileLock&&) = delete;
  ~ProfileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}
  int fd_;
};

// A queue entry and its place.
struct Queued {
  unsigned long long place;
  fs::path path;
};

// The profile's queue, oldest first; names that are not places (write_atomic's temporary files)
// are not entries.
std::vector<Queued> queue_of(const std::string& safe_profile) {
  std::vector<Queued> queued;
  for (const fs::path& entry : files::folder_entries(queue_dir(safe_profile))) {
    const std::string name = entry.filename().string();
    if (!files::name_matches(name, "", ".json")) continue;
    unsigned long long place = 0;
    // The 5 is the length of ".json". Digits must fill the rest of the name: "12.json" gives place
    // 12, while "12a.json" stops early and is passed over.
    const char* end = name.data() + name.size() - 5;
    auto [stop, error] = std::from_chars(name.data(), end, place);
    if (error == std::errc() && stop == end) queued.push_back({place, entry});
  }
  std::sort(queued.begin(), queued.end(),
            [](const Queued& a, const Queued& b) { return a.place < b.place; });
  return queued;
}

// Twenty digits hold any 64-bit place, and the padding makes names sort as their numbers do: the
// first place becomes "00000001000000000000.json".
fs::path place_path(const std::string& safe_profile, unsigned long long place) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.json", place);
  return queue_dir(safe_profile) / name;
}

std::optional<util::Json> read_command(const fs::path& path) {
  auto text = files::read_text(path);
  if (!text) return std::nullopt;
  return util::parse_json(*text);
}

// Empty for an unreadable file or a command without an action, so comparing it with an action id
// then never matches.
std::optional<std::string> action_of(const fs::path& path) {
  auto command = read_command(path);
  if (!command || !is_action_command(*command)) return std::nullopt;
  return util::text_member(*command, "actionId");
}

// Under the profile's lock.
void promote_locked(const std::string& safe_profile) {
  const fs::path command_file = outbox_cmd_path(safe_profile);
  std::error_code ec;
  if (fs::exists(command_file, ec)) return;
  for (const Queued& next : queue_of(safe_profile)) {
    if (files::rename_unless_taken(next.path, command_file)) return;
    // If the name is occupied now, another file arrived after the first check, and the queue keeps
    // its order. Otherwise this entry itself could not be moved; it stays queued and the next one
    // is tried.
    if (fs::exists(command_file, ec)) return;
    util::log::warn(kLog, "queued {} could not become the command file; it is skipped",
                    files::path_text(next.path));
  }
}

// Under the profile's lock: the command `text` at the end of the queue, or at its front.
util::Status enqueue_locked(const std::string& safe_profile, const util::Json& command,
                            bool at_front) {
  if (auto made = files::create_dirs(queue_dir(safe_profile)); !made) return made;
  auto queued = queue_of(safe_profile);
  // Only the last entry may be overwritten, and types are not compared. With a send_message
  // followed by plain command A, a plain B takes A's place; if the send_message is last, B gets a
  // place of its own behind it.
  if (!at_front && !queued.empty() && !is_action_command(command)) {
    // A newer command that carries no action replaces a last queued one of the same kind.
    auto last = read_command(queued.back().path);
    if (last && !is_action_command(*last))
      return files::write_atomic(queued.back().path, util::dump_compact(command));
  }
  unsigned long long place = kFirstPlace;
  // From an empty queue the first entry gets 1000000000000; a later one at the end gets
  // 1000000000001, and one at the front 999999999999, so no existing file needs renumbering.
  if (!queued.empty()) place = at_front ? queued.front().place - 1 : queued.back().place + 1;
  return files::write_atomic(place_path(safe_profile, place), util::dump_compact(command));
}

// The profile of a command file's name ("cmd-{profile}.json").
std::optional<std::string> profile_of_command_file(const fs::path& path) {
  const std::string name = path.filename().string();
  // Nine characters are "cmd-" and ".json" together: "cmd-work.json" has 13, leaving the 4 of
  // "work", and "cmd-.json" names no profile.
  if (!files::name_matches(name, "cmd-", ".json") || name.size() <= 9) return std::nullopt;
  return name.substr(4, name.size() - 9);
}

// Withdraws the command file when it holds the action, under the profile's lock.
bool withdraw_from_command_file(const fs::path& command_file, const std::string& safe_profile,
                                const std::string& action_id) {
  // Renamed away first: a host that has not claimed it can no longer take it.
  const fs::path taken = claim_name(command_file);
  if (::rename(command_file.c_str(), taken.c_str()) != 0) return false;
  if (action_of(taken) != action_id) {
    // Another command took the name meanwhile: it goes back, or to the queue's front.
    if (!files::rename_unless_taken(taken, command_file)) {
      auto command = read_command(taken);
      // An action command's moved file is deleted only once its copy is queued; if queueing fails,
      // the file stays under its claim name.
      if (!command || !is_action_command(*command) ||
          enqueue_locked(safe_profile, *command, true)) {
        std::error_code ignored;
        fs::remove(taken, ignored);
      }
    }
    return false;
  }
  std::error_code ignored;
  fs::remove(taken, ignored);
  promote_locked(safe_profile);
  return true;
}

}  // namespace

bool is_action_command(const util::Json& command) {
  const std::string* type = util::string_member(command, "type");
  return type && (*type == "send_message" || *type == "follow_user");
}

util::Status write_command(const std::string& profile_id, const util::Json& command) {
  const std::string safe = sanitize_profile(profile_id);
  auto lock = ProfileLock::take(safe);
  if (!lock) return util::fail(lock.error());
  const fs::path command_file = outbox_cmd_path(safe);
  auto pending = read_command(command_file);
  // A non-empty queue counts even when the command file is free, or the new command would overtake
  // those already waiting.
  const bool waits = !queue_of(safe).empty() || (pending && is_action_command(*pending));
  if (!waits) return files::write_atomic(command_file, util::dump_compact(command));
  if (auto queued = enqueue_locked(safe, command, false); !queued) return queued;
  // The command file may be free already, with only the queue holding this command back; the
  // oldest entry then moves up at once.
  promote_locked(safe);
  return {};
}

void promote_queued_command(const std::string& safe_profile) {
  std::error_code ec;
  if (!fs::exists(queue_dir(safe_profile), ec)) return;
  auto lock = ProfileLock::take(safe_profile);
  if (!lock) {
    util::log::warn(kLog, "queue of {} not promoted: {}", safe_profile, lock.error());
    return;
  }
  promote_locked(safe_profile);
}

bool withdraw_action_command(const std::string& action_id) {
  for (const fs::path& entry : files::folder_entries(outbox_dir())) {
    auto profile = profile_of_command_file(entry);
    // This read is made without the lock and only picks candidates; withdraw_from_command_file
    // checks the action again after its rename.
    if (!profile || action_of(entry) != action_id) continue;
    auto lock = ProfileLock::take(*profile);
    if (lock && withdraw_from_command_file(entry, *profile, action_id)) return true;
  }
  for (const fs::path& folder : files::folder_entries(queue_root())) {
    std::error_code ec;
    // The profiles' lock files lie in this folder too and are passed over.
    if (!fs::is_directory(folder, ec)) continue;
    const std::string profile = folder.filename().string();
    auto lock = ProfileLock::take(profile);
    if (!lock) continue;
    for (const Queued& queued : queue_of(profile)) {
      if (action_of(queued.path) != action_id) continue;
      return fs::remove(queued.path, ec);
    }
  }
  return false;
}

// A snapshot read without the locks; an action whose command has already reached the command file
// is not included.
std::set<std::string> queued_command_actions() {
  std::set<std::string> waiting;
  for (const fs::path& folder : files::folder_entries(queue_root()))
    for (const Queued& queued : queue_of(folder.filename().string()))
      if (auto id = action_of(queued.path)) waiting.insert(std::move(*id));
  return waiting;
}

void requeue_replaced_command(const fs::path& replaced, const fs::path& path) {
  auto command = read_command(replaced);
  auto profile = profile_of_command_file(path);
  std::error_code ignored;
  if (command && is_action_command(*command) && profile) {
    auto lock = ProfileLock::take(*profile);
    // Takes the profile's lock itself, so the caller must not hold it. A failed lock and a failed
    // write end alike: the moved file is kept, as it may be the only copy.
    if (auto queued = lock ? enqueue_locked(*profile, *command, true) : util::fail(lock.error());
        !queued) {
      util::log::warn(kLog, "replaced {} could not be queued again: it waits as {}: {}",
                      files::path_text(path), files::path_text(replaced), queued.error());
      return;
    }
  }
  fs::remove(replaced, ignored);
}

util::Status record_action_result(local_state::Connection& db, const std::string& action_id,
                                  bool ok, const std::optional<std::string>& result,
                                  const std::optional<std::string>& error) {
  auto changed = local_state::change_action_status(db, action_id, {"executing"},
                                                   ok ? "done" : "failed", result, error);
  if (!changed) return util::fail(changed.error());
  if (!changed->moved)
    util::log::info(kLog, "result of action {} ignored: it is {}, not executing", action_id,
                    changed->action.status);
  // Runs for an ignored result too, so a command left waiting for an action that is no longer
  // executing is also taken out.
  if (changed->action.status != "executing" && withdraw_action_command(action_id))
    util::log::info(kLog, "the waiting command of action {} was withdrawn: the action is {}",
                    action_id, changed->action.status);
  return {};
}

}  // namespace native_messaging
