#include "bridge/outbox_claims.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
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

// What a claim name tells: the file's own name and the claiming process.
struct ClaimName {
  std::string name;
  pid_t pid;
};

std::optional<ClaimName> parse_claim_name(std::string_view claimed) {
  if (!claimed.starts_with('.')) return std::nullopt;
  const size_t mark = claimed.rfind(kClaimMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = claimed.substr(mark + kClaimMark.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (error != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
  return ClaimName{std::string(claimed.substr(1, mark - 1)), pid};
}

// A process id that is in use: the claim's process may still finish with the file.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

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
                               std::to_string(::getpid()) + "-" + std::to_string(counter++));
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
    if (!claim || (names && !names->contains(claim->name)) || process_runs(claim->pid)) continue;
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
}

std::set<std::string> waiting_command_actions(const fs::path& folder) {
  std::set<std::string> waiting;
  for (const fs::path& entry : files::folder_entries(folder)) {
    const std::string name = entry.filename().string();
    auto claim = parse_claim_name(name);
    const bool waits = claim ? is_command_name(claim->name) && process_runs(claim->pid)
                             : is_command_name(name);
    if (!waits) continue;
    if (auto id = action_of(entry)) waiting.insert(std::move(*id));
  }
  return waiting;
}

}  // namespace native_messaging
