#include "app/debug_bundle.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "bridge/host_files.h"
#include "platform/process.h"
#include "platform/system_folders.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"

namespace app {

namespace {
namespace fs = std::filesystem;

constexpr auto kZipWait = std::chrono::minutes(2);

// `text` followed by blanks up to `width` characters; longer text is kept whole.
std::string padded(const std::string& text, size_t width) {
  size_t length = 0;
  util::text::for_each_code_point(text, [&length](char32_t) { ++length; });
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

// The archive's members, in order: the summary, the two logs, then the instance records; only
// files whose metadata can be read.
std::vector<std::string> archive_members(const fs::path& summary) {
  std::vector<fs::path> candidates = {summary, native_messaging::activity_log_path(),
                                      native_messaging::trace_log_path()};
  std::error_code ec;
  fs::directory_iterator entries(native_messaging::instances_dir(), ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (entries->path().extension() == ".json") candidates.push_back(entries->path());
  }
  std::vector<std::string> members;
  for (const fs::path& candidate : candidates) {
    std::error_code missing;
    if (fs::exists(fs::status(candidate, missing))) members.push_back(candidate.string());
  }
  return members;
}
}  // namespace

std::string debug_summary(AppState& state, util::time::TimePoint at) {
  std::string out = "Zomet debug summary\n";
  out += "generated: " + util::time::rfc3339_local(at) + "\n";
  out += "app version: 0.1.0\n";
  out += "zomet_home: " + util::files::path_text(paths::zomet_home()) + "\n";
  if (auto db = state.db.lock()) {
    out += "\n== connections ==\n";
    append_connections(**db, out);
    out += "\n== message counts (no content) ==\n";
    append_message_counts(**db, out);
  }
  out += "\n== extension instances ==\n";
  for (const util::Json& instance : native_messaging::list_instances())
    out += "  " + util::dump_compact(instance) + "\n";
  return out;
}

util::Result<std::string> export_debug_bundle(AppState& state) {
  const fs::path home = paths::zomet_home();
  const auto at = util::time::now();
  const fs::path summary = home / "debug-summary.txt";
  if (auto written = util::files::write_atomic(summary, debug_summary(state, at)); !written)
    return util::fail(written.error());

  auto user_home = paths::home_dir();
  if (!user_home) return util::fail("No home folder for the debug bundle");
  const fs::path archive =
      platform::desktop_dir(*user_home) / ("zomet-debug-" + util::time::local_file_stamp(at) + ".zip");

  std::vector<std::string> argv = {"zip", "-j", archive.string()};
  for (std::string& member : archive_members(summary)) argv.push_back(std::move(member));
  auto zip = platform::run_program(argv, "", kZipWait);
  if (!zip && zip.error() != platform::kTimedOut)
    return util::fail("Failed to run zip: " + zip.error());
  if (!zip || !zip->status.success()) return util::fail("zip failed");

  (void)platform::start_detached(platform::reveal_in_file_manager(archive));
  return util::files::path_text(archive);
}

}  // namespace app
