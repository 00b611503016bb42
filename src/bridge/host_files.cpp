/*
 * Turns browser profile ids into file names, keeps one JSON record per profile, and appends to
 * line-based logs that are cut back as they grow. A profile's record is updated by reading the
 * earlier one, merging in what the caller knows and replacing the file when the result differs or
 * its time has aged; readers then judge from that time whether the profile still counts as online.
 * Log writers hold a lock file across the append and the trim that may follow, while readers take
 * no lock. Write failures are dropped here, so callers cannot learn of them.
 */
#include "bridge/host_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/system_folders.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/siphash.h"
#include "util/text.h"
#include "util/time.h"

namespace native_messaging {
namespace {

namespace files = util::files;

constexpr const char* kLog = "native_messaging";

// The lock file beside a log: ".{name}.lock".
fs::path lock_path(const fs::path& log) {
  // For "activity.jsonl" this gives ".activity.jsonl.lock" in the same folder. The lock has a file
  // of its own because trim rewrites the log itself.
  return log.parent_path() / ("." + log.filename().string() + ".lock");
}

// Cuts the log back to its newest `keep` lines, which are in its newest part.
void trim(const fs::path& path, std::uint64_t size, size_t keep) {
  auto text = files::read_log_end(path);
  if (!text) return;
  // The view points into `text`, which must outlive the write below. `size` is the length of the
  // whole file, so a log that already fits in `keep` lines is not rewritten, while one longer than
  // the part read always is.
  const std::string_view newest = newest_lines(*text, keep);
  if (newest.size() < size) (void)files::write_atomic(path, newest);
}

}  // namespace

std::optional<util::Json> read_json_file(const fs::path& path) {
  auto text = files::read_text(path, files::FileKind::record);
  if (!text) return std::nullopt;
  return util::parse_json(*text);
}

std::string sanitize_profile(std::string_view id) {
  return files::safe_file_id(id);
}

util::Status check_profile_id(std::string_view id) {
  if (id.empty()) return util::fail("The browser profile id is empty");
  // An id of 1024 bytes passes and one of 1025 does not. profile_file_name does not depend on this
  // check: it gives empty and overlong ids a name too.
  if (id.size() > kMaxProfileIdBytes)
    return util::fail("The browser profile id is longer than " +
                      std::to_string(kMaxProfileIdBytes) + " bytes");
  return {};
}

std::string profile_file_name(std::string_view id) {
  constexpr size_t kPlainBytes = 64;
  constexpr size_t kPrefixBytes = 48;
  const bool plain =
      !id.empty() && id.size() <= kPlainBytes && std::all_of(id.begin(), id.end(), [](char c) {
        // The ranges are spelled out so that bytes of non-ASCII letters fail the test and such ids
        // take the hashed form.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      });
  if (plain) return std::string(id);
  // The prefix only keeps the name readable; different ids can share it, after sanitizing or after
  // the cut.
  std::string prefix = std::string(util::text::cut_utf8(sanitize_profile(id), kPrefixBytes));
  // Sixteen digits and the terminating zero. The hash covers the full id, not the prefix, so two
  // long ids with the same first 48 bytes still get different names; zero padding keeps its width
  // fixed, and the whole name is at most 48 + 1 + 16 = 65 bytes.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(util::siphash13_zero_key(id)));
  return prefix + "~" + hash;
}

fs::path instances_dir() {
  return paths::zomet_home() / "instances";
}
fs::path requests_dir() {
  return paths::zomet_home() / "requests";
}
fs::path instance_path(std::string_view profile_id) {
  return instances_dir() / (profile_file_name(profile_id) + ".json");
}
fs::path activity_log_path() {
  return paths::zomet_home() / "activity.jsonl";
}
fs::path trace_log_path() {
  return paths::zomet_home() / "dev-trace.jsonl";
}

void touch_instance(const std::string& profile_id, const std::optional<std::string>& name,
                    const std::optional<std::string>& version, bool online) {
  (void)files::create_dirs(instances_dir());
  fs::path path = instance_path(profile_id);
  // A missing or unparsable record counts as empty, and so does JSON of another kind, since the
  // member lookups below need an object.
  util::Json earlier = read_json_file(path).value_or(util::Json::object());
  if (!earlier.is_object()) earlier = util::Json::object();

  // An absent argument keeps the earlier text, and null is stored if there was none. A given empty
  // string is still a value and replaces the old one.
  auto kept_text = [&](const std::optional<std::string>& given, const char* key) -> util::Json {
    if (given) return *given;
    if (const std::string* old = util::string_member(earlier, key)) return *old;
    return nullptr;
  };
  const auto now = util::time::now();
  // The record is built anew, so a member of the earlier file that is not carried over here
  // disappears with the next write.
  util::Json record = util::Json::object();
  record["profileId"] = profile_id;
  record["profileName"] = kept_text(name, "profileName");
  record["version"] = kept_text(version, "version");
  record["pid"] = platform::current_process_id();
  record["online"] = online;
  // The first recorded time stays through later calls, including those that turn `online` off and
  // on again.
  const std::string* connected = util::string_member(earlier, "connectedAt");
  record["connectedAt"] = connected ? *connected : util::time::rfc3339(now);
  auto workspaces = earlier.find("slackWorkspaces");
  record["slackWorkspaces"] = workspaces != earlier.end() ? *workspaces : util::Json(nullptr);
  // A record that only grew older is left alone until its lastSeen is worth refreshing.
  if (const std::string* seen = util::string_member(earlier, "lastSeen")) {
    auto at = util::time::parse_rfc3339(*seen);
    // The comparison leaves lastSeen out on both sides, so it has to come before `record` receives
    // its own. A changed pid or `online` therefore writes at once, while an otherwise equal record
    // seen 9 s ago is left as it is and one seen 10 s ago is rewritten.
    util::Json same = earlier;
    same.erase("lastSeen");
    if (at && same == record &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() <
            kRefreshSeenAfterSeconds)
      return;
  }
  record["lastSeen"] = util::time::rfc3339(now);
  (void)files::write_atomic(path, util::dump_pretty(record));
}

std::optional<util::Json> instance_record(const std::string& text) {
  auto value = util::parse_json(text);
  if (!value) return std::nullopt;
  if (value->is_object()) {
    // Stays false when lastSeen is missing or does not parse. Whole seconds are compared, so an
    // age of 45.9 s counts as 45 and is still fresh.
    bool fresh = false;
    if (const std::string* seen = util::string_member(*value, "lastSeen"))
      if (auto at = util::time::parse_rfc3339(*seen))
        fresh = std::chrono::duration_cast<std::chrono::seconds>(util::time::now() - *at).count() <
                kOfflineAfterSeconds;
    // Only the returned value changes; the file keeps what its host wrote. This is how a host that
    // ended without marking itself offline stops being listed as online.
    if (!fresh) (*value)["online"] = false;
  }
  return std::move(*value);
}

std::vector<util::Json> list_instances() {
  std::vector<util::Json> out;
  for (const fs::path& file :
       files::regular_files(instances_dir(), util::files::has_json_extension)) {
    auto text = files::read_text(file, files::FileKind::record);
    if (!text) continue;
    // One damaged record is skipped and does not hide the others.
    if (auto record = instance_record(*text)) out.push_back(std::move(*record));
  }
  return out;
}

util::Json list_extension_instances() {
  util::Json out = util::Json::array();
  for (auto& record : list_instances()) out.push_back(std::move(record));
  return out;
}

// Walks backwards one line feed per kept line. For "a\nb\nc\n" and `keep` 2, `end` begins at 5,
// the feeds found are at 3 and then 1, and `start` ends at 2, giving "b\nc\n". A `keep` of 0 gives
// an empty view, and a text with fewer lines comes back whole.
std::string_view newest_lines(std::string_view text, size_t keep) {
  size_t start = text.size();
  // The final line feed ends the last line; it does not begin another one.
  size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
  for (size_t kept = 0; kept < keep && start > 0; ++kept) {
    // With `end` at 0, `end - 1` would wrap round to the largest value and rfind would search the
    // whole text again, so that case counts as no feed found.
    const size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    start = feed == std::string_view::npos ? 0 : feed + 1;
    end = feed == std::string_view::npos ? 0 : feed;
  }
  return text.substr(start);
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  auto text = files::read_log_end(path);
  if (!text) return lines;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // Without a further feed `end` is npos, and substr then takes all that remains: the
    // unterminated last line, which keeps a carriage return if it has one.
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

void append_jsonl(const fs::path& path, const util::Json& value, size_t keep) {
  const std::string line = util::dump_compact(value);
  if (line.size() > kMaxLogLine) {
    util::log::warn(kLog, "a record of {} bytes is left out of {}: a line holds at most {} bytes",
                    line.size(), files::path_text(path), kMaxLogLine);
    return;
  }
  (void)files::create_dirs(path.parent_path());
  // Serialises the appends and trims of the host processes; without the lock they still happen,
  // only unserialised.
  auto lock = files::lock(lock_path(path), files::LockMode::exclusive, files::LockWait::wait);
  // `*size` is used as the log's length after the append, so taking off the line and its feed
  // gives the length before. A 99-byte line added to 262,100 bytes makes 262,200; divided by
  // kTrimStep (262,144) the two lengths give 0 and 1, so the log is trimmed. The next short line
  // gives 1 both times and is not.
  auto size = files::append_line(path, line);
  if (!size) return;
  // Trimmed when this line carried the log past a multiple of kTrimStep, so the log's end is read
  // and written once per kTrimStep appended, not on every append; and at once when the log is
  // past the bound of a log (grown by someone else), which its readers no longer see whole.
  if ((*size - line.size() - 1) / kTrimStep != *size / kTrimStep ||
      *size > files::bound_of(files::FileKind::log).max_bytes)
    trim(path, *size, keep);
}

void append_activity(const util::Json& value) {
  append_jsonl(activity_log_path(), value, kActivityLines);
}

util::Json recent_activity(std::optional<size_t> limit) {
  std::vector<std::string> lines = read_lines(activity_log_path());
  // Between trims the log holds more than its window; readers see the window alone.
  size_t take = std::min({limit.value_or(40), kActivityLines, lines.size()});
  util::Json out = util::Json::array();
  // Counts back from the last line: with 500 lines and a limit of 1000, `take` is 400 and the
  // indexes run from 499 down to 100. A line that does not parse still uses up one of the `take`,
  // so the result can be shorter than the limit.
  for (size_t i = 0; i < take; ++i)
    if (auto value = util::parse_json(lines[lines.size() - 1 - i]))
      out.push_back(std::move(*value));
  return out;
}

}  // namespace native_messaging
