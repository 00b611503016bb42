#include "bridge/outbox_claims.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "bridge/action_commands.h"
#include "bridge/outbox.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace native_messaging {
namespace {

namespace files = util::files;
constexpr const char* kLog = "native_messaging";
constexpr std::string_view kClaimMark = ".relay-";

// The claims this process holds, by claimed path, and whether it is ending.
struct Claims {
  std::mutex mutex;
  std::map<fs::path, fs::path> held;  // claimed name → the file's own name
  bool ending = false;
};

Claims& claims() {
  static Claims* all = new Claims();  // never destroyed: a relay may still use it during exit
  return *all;
}

// What a claim name tells: the file's own name and the claiming process's owner token.
struct ClaimName {
  std::string name;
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

// A process names its claims by a token no other process has, and holds a lock on its owner
// file in the claims' folder for as long as it runs; the kernel drops the lock when the process
// ends, however it ends, so a claim whose owner file can be locked (or is gone) is one of an
// ended process. A process id alone would not do: another program may get it again.
constexpr std::string_view kOwnerPrefix = ".relay-owner-";
constexpr std::string_view kOwnerSuffix = ".lock";

fs::path owner_path(const fs::path& folder, std::string_view token) {
  return folder / (std::string(kOwnerPrefix) + std::string(token) + std::string(kOwnerSuffix));
}

struct Owners {
  std::mutex mutex;
  std::string token;
  std::map<fs::path, int> held;  // folder → the locked owner file's descriptor
};

Owners& owners() {
  static Owners* all = [] {
    auto* made = new Owners();  // never destroyed: a relay may still use it during exit
    std::random_device random;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    made->token = std::to_string(::getpid()) + "_" + suffix;
    return made;
  }();
  return *all;
}

// Makes sure this process's owner file in `folder` exists and is locked. It appears under its
// name already locked (made under another name, locked, then renamed), so nobody takes it for
// the file of an ended process. Answers the token.
const std::string& own_token(const fs::path& folder) {
  Owners& all = owners();
  std::lock_guard lock(all.mutex);
  if (all.held.contains(folder)) return all.token;
  const fs::path path = owner_path(folder, all.token);
  const fs::path making = path.string() + ".new";
  int fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::rename(making.c_str(), path.c_str()) == 0) {
    all.held.emplace(folder, fd);
  } else {
    util::log::warn(kLog, "claims in {} cannot name their owner: {}", files::path_text(folder),
                    files::os_error_text(errno));
    if (fd >= 0) {
      ::close(fd);
      ::unlink(making.c_str());
    }
  }
  return all.token;
}

// Removes this process's owner files, once it takes no more claims.
void release_owner_files() {
  Owners& all = owners();
  std::lock_guard lock(all.mutex);
  for (const auto& [folder, fd] : all.held) {
    std::error_code ignored;
    fs::remove(owner_path(folder, all.token), ignored);
    ::close(fd);
  }
  all.held.clear();
}

// Whether the owner of `token` may still finish with its claims in `folder`.
bool owner_runs(const fs::path& folder, std::string_view token) {
  int fd = ::open(owner_path(folder, token).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // unreadable for another reason: leave its claims alone
  const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// Removes the owner files in `folder` of processes that have ended.
void remove_ended_owners(const fs::path& folder) {
  for (const fs::path& entry : files::folder_entries(folder)) {
    const std::string name = entry.filename().string();
    if (!files::name_matches(name, kOwnerPrefix, kOwnerSuffix)) continue;
    const std::string token =
        name.substr(kOwnerPrefix.size(), name.size() - kOwnerPrefix.size() - kOwnerSuffix.size());
    if (owner_runs(folder, token)) continue;
    std::error_code ignored;
    fs::remove(entry, ignored);
  }
}

bool is_command_name(std::string_view name) { return files::name_matches(name, "cmd-", ".json"); }

std::optional<std::string> action_of(const fs::path& file) {
  auto text = files::read_text(file);
  if (!text) return std::nullopt;
  auto command = util::parse_json(*text);
  if (!command) return std::nullopt;
  return util::text_member(*command, "actionId");
}

}  // namespace

fs::path claim_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.parent_path() / ("." + path.filename().string() + std::string(kClaimMark) +
                               own_token(path.parent_path()) + "-" + std::to_string(counter++));
}

std::optional<fs::path> take_claim(const fs::path& path) {
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  if (all.ending) return std::nullopt;
  fs::path claimed = claim_name(path);
  if (::rename(path.c_str(), claimed.c_str()) != 0) return std::nullopt;
  all.held.emplace(claimed, path);
  return claimed;
}

void settle_claim(const fs::path& claimed, const fs::path& path, bool sent) {
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  if (all.held.erase(claimed) == 0) return;
  if (!sent) return put_back(claimed, path);
  std::error_code ignored;
  fs::remove(claimed, ignored);
}

void give_back_claims() {
  Claims& all = claims();
  std::lock_guard lock(all.mutex);
  all.ending = true;
  for (const auto& [claimed, path] : all.held) put_back(claimed, path);
  all.held.clear();
  release_owner_files();
}

void put_back(const fs::path& claimed, const fs::path& path) {
  if (files::rename_unless_taken(claimed, path)) return;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    requeue_replaced_command(claimed, path);
    return;
  }
  util::log::warn(kLog, "unsent {} could not be put back: it waits as {}", files::path_text(path),
                  files::path_text(claimed));
}

void take_back_stale_claims(const fs::path& folder,
                            const std::optional<std::set<std::string>>& names) {
  struct Stale {
    fs::file_time_type written;
    fs::path claimed;
    fs::path path;
  };
  std::vector<Stale> stale;
  for (const fs::path& entry : files::folder_entries(folder)) {
    auto claim = parse_claim_name(entry.filename().string());
    if (!claim || (names && !names->contains(claim->name)) || owner_runs(folder, claim->owner))
      continue;
    std::error_code unknown;
    stale.push_back({fs::last_write_time(entry, unknown), entry, folder / claim->name});
  }
  // Newest first: of two stale claims of one file, the older one was replaced by the newer.
  std::sort(stale.begin(), stale.end(),
            [](const Stale& a, const Stale& b) { return a.written > b.written; });
  for (const Stale& claim : stale) {
    util::log::info(kLog, "taking back {} left by an ended process", files::path_text(claim.claimed));
    put_back(claim.claimed, claim.path);
  }
  remove_ended_owners(folder);
}

std::set<std::string> waiting_command_actions(const fs::path& folder) {
  std::set<std::string> waiting;
  for (const fs::path& entry : files::folder_entries(folder)) {
    const std::string name = entry.filename().string();
    auto claim = parse_claim_name(name);
    const bool waits = claim ? is_command_name(claim->name) && owner_runs(folder, claim->owner)
                             : is_command_name(name);
    if (!waits) continue;
    if (auto id = action_of(entry)) waiting.insert(std::move(*id));
  }
  return waiting;
}

}  // namespace native_messaging
