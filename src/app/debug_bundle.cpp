#include "app/debug_bundle.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "bridge/host_files.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/system_folders.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/zip_archive.h"

namespace app {

namespace {
namespace fs = std::filesystem;

constexpr const char* kLog = "debug_bundle";
// How many names an export tries in each place: the time's own, then with "-2" up to this.
constexpr int kArchiveNames = 100;

// "zomet-debug-{stamp}.zip", or with "-{n}" before ".zip" for the n-th name of that second.
std::string archive_name(const std::string& stamp, int n) {
  return "zomet-debug-" + stamp + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".zip";
}

// `text` followed by blanks up to `width` characters; longer text is kept whole.
std::string padded(const std::string& text, size_t width) {
  size_t length = 0;
  util::text::for_each_code_point(text, [&length](const util::text::CodePoint&) { ++length; });
  return length >= width ? text : text + std::string(width - length, ' ');
}

void append_connections(local_state::Connection& db, std::string& out) {
  auto statement = db.prepare(
      "SELECT platform, status, method, external_id, label FROM connections ORDER BY platform");
  if (!statement) return;
  while (true) {
    auto more = statement->step();
    if (!more || !*more) return;
    auto platform = statement->text(0);
    auto status = statement->text(1);
    auto method = statement->text(2);
    auto external_id = statement->optional_text(3);
    auto label = statement->optional_text(4);
    if (!platform || !status || !method || !external_id || !label) continue;
    out += fmt::format("  {} {} {} {} {}\n", padded(*platform, 10), padded(*status, 13),
                       padded(*method, 10), external_id->value_or(""), label->value_or(""));
  }
}

void append_message_counts(local_state::Connection& db, std::string& out) {
  auto statement = db.prepare(
      "SELECT platform, COUNT(DISTINCT conversation_id), COUNT(*), MAX(timestamp) FROM messages "
      "GROUP BY platform");
  if (!statement) return;
  while (true) {
    auto more = statement->step();
    if (!more || !*more) return;
    auto platform = statement->text(0);
    auto conversations = statement->integer(1);
    auto messages = statement->integer(2);
    auto latest = statement->optional_text(3);
    if (!platform || !conversations || !messages || !latest) continue;
    out += fmt::format("  {} {} convos \u00b7 {} msgs \u00b7 latest {}\n", padded(*platform, 10),
                       *conversations, *messages, latest->value_or(""));
  }
}

// The files that join the archive after the summary, in order (the two logs, then the instance
// records), read whole, the records of the instance files among them, and a line for each entry
// left out.
struct Members {
  std::vector<util::zip_archive::Member> files;
  std::vector<util::Json> instances;
  std::vector<std::string> left_out;
};

// Every file is read beneath the Zomet folder, no link followed: the bundle is sent to someone
// else, and a link, or a folder put in place at any depth while the export runs, would carry a
// file from outside the Zomet folder.
Members archive_members() {
  Members members;
  auto leave_out = [&](const std::string& entry, const util::Error& why) {
    if (!util::folder::is_missing(why)) members.left_out.push_back(entry + ": " + why);
  };
  auto zomet = util::files::zomet_folder();
  if (!zomet) {
    leave_out(util::files::path_text(paths::zomet_home()), zomet.error());
    return members;
  }
  auto consider = [&](const fs::path& relative, bool log) {
    constexpr std::uint64_t kRecordBytes =
        util::files::bound_of(util::files::FileKind::record).max_bytes;
    constexpr std::uint64_t kLogBytes = util::files::bound_of(util::files::FileKind::log).max_bytes;
    auto content = log ? zomet->read_end(relative, kLogBytes) : zomet->read(relative, kRecordBytes);
    if (!content) {
      leave_out(util::files::path_text(relative), content.error());
      return false;
    }
    members.files.push_back({util::files::path_text(relative.filename()), std::move(*content)});
    return true;
  };
  // A log is packed as its readers see it: its window of newest lines, from its newest part.
  for (const auto& [log, window] :
       {std::pair{native_messaging::activity_log_path(), native_messaging::kActivityLines},
        std::pair{native_messaging::trace_log_path(), native_messaging::kTraceLines}})
    if (consider(log.filename(), true)) {
      std::string& content = members.files.back().content;
      content = std::string(native_messaging::newest_lines(content, window));
    }

  const fs::path instances = native_messaging::instances_dir().filename();
  auto entries = zomet->entries(instances);
  if (!entries) {
    leave_out(util::files::path_text(instances), entries.error());
    return members;
  }
  for (const util::folder::Entry& entry : *entries) {
    if (!util::files::has_json_extension(entry.name) || !consider(instances / entry.name, false))
      continue;
    if (auto record = native_messaging::instance_record(members.files.back().content))
      members.instances.push_back(std::move(*record));
  }
  return members;
}

// Where the archive may go, in the order tried: the desktop folder, the home folder, the Zomet
// folder (each once).
std::vector<fs::path> archive_places(const fs::path& zomet_home) {
  std::vector<fs::path> places;
  auto add = [&places](const fs::path& place) {
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  };
  if (auto user_home = paths::home_dir()) {
    if (auto desktop = platform::desktop_dir(*user_home)) add(*desktop);
    add(*user_home);
  }
  add(zomet_home);
  return places;
}
}  // namespace

std::string debug_summary(AppState& state, util::time::TimePoint at,
                          const std::vector<util::Json>& instances,
                          const std::vector<std::string>& left_out) {
  std::string out = "Zomet debug summary\n";
  out += "generated: " + util::time::rfc3339_at_offset(at, platform::local_utc_offset(at)) + "\n";
  out += "app version: 0.1.0\n";
  out += "zomet_home: " + util::files::path_text(paths::zomet_home()) + "\n";
  if (auto db = state.db.lock()) {
    out += "\n== connections ==\n";
    append_connections(**db, out);
    out += "\n== message counts (no content) ==\n";
    append_message_counts(**db, out);
  }
  out += "\n== extension instances ==\n";
  for (const util::Json& instance : instances) out += "  " + util::dump_compact(instance) + "\n";
  if (!left_out.empty()) {
    out += "\n== left out of the bundle ==\n";
    for (const std::string& line : left_out) out += "  " + line + "\n";
  }
  return out;
}

util::Result<std::string> export_debug_bundle(AppState& state) {
  const fs::path home = paths::zomet_home();
  const auto at = util::time::now();
  Members members = archive_members();
  // The instance records of the summary are those of the files packed, read once.
  const std::string summary = debug_summary(state, at, members.instances, members.left_out);
  if (auto written = util::files::write_atomic(home / "debug-summary.txt", summary); !written)
    return util::fail(written.error());
  members.files.insert(members.files.begin(), {"debug-summary.txt", summary});

  const long utc_offset = platform::local_utc_offset(at);
  auto archive_bytes =
      util::zip_archive::encode(members.files, util::time::civil_time_at_offset(at, utc_offset));
  if (!archive_bytes) return util::fail("zip failed: " + archive_bytes.error());
  const std::string stamp = util::time::file_stamp_at_offset(at, utc_offset);
  std::string causes;
  for (const fs::path& place : archive_places(home)) {
    // A name that is taken (an earlier archive, a link, any other entry) is never opened: the
    // next name is tried.
    fs::path archive;
    util::Status written;
    for (int n = 1; n <= kArchiveNames; ++n) {
      archive = place / archive_name(stamp, n);
      written = util::files::create_exclusive(archive, *archive_bytes);
      if (written || written.error().code() != util::ErrorCode::name_taken) break;
    }
    if (written) {
      (void)platform::start_detached(platform::reveal_in_file_manager(archive));
      return util::files::path_text(archive);
    }
    util::log::warn(kLog, "debug bundle not written to {}: {}", util::files::path_text(archive),
                    written.error());
    causes +=
        (causes.empty() ? "" : "; ") + util::files::path_text(archive) + ": " + written.error();
  }
  return util::fail("zip failed: " + causes);
}

}  // namespace app
