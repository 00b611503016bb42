#include "app/debug_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The files that join the archive after the summary, in order (the two logs, then the instance
// records), and a line for each entry left out.
struct Members {
  std::vector<fs::path> files;
  std::vector<std::string> left_out;
};

// Whether the entry at `path` joins the archive: true for a regular file that opens for reading,
// false for a missing entry (left out without a word); the error says why any other entry is left
// out. A symbolic link is never followed: the bundle is sent to someone else, and a link would
// carry a file from outside the Zomet folder.
util::Result<bool> packable(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return util::fail("cannot be read: " + util::files::os_error_text(errno));
  }
  if (S_ISLNK(info.st_mode)) return util::fail("symbolic link, not followed");
  if (!S_ISREG(info.st_mode)) return util::fail("not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return util::fail("cannot be read: " + util::files::os_error_text(errno));
  ::close(fd);
  return true;
}

Members archive_members(const fs::path& home) {
  Members members;
  auto leave_out = [&](const fs::path& path, const std::string& why) {
    members.left_out.push_back(util::files::path_text(path.lexically_relative(home)) + ": " + why);
  };
  auto consider = [&](const fs::path& path) {
    auto packed = packable(path);
    if (!packed)
      leave_out(path, packed.error());
    else if (*packed)
      members.files.push_back(path);
  };
  consider(native_messaging::activity_log_path());
  consider(native_messaging::trace_log_path());

  const fs::path instances = native_messaging::instances_dir();
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(instances, ec))) {
    leave_out(instances, "symbolic link, not followed");
    return members;
  }
  fs::directory_iterator entries(instances, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (entries->path().extension() == ".json") consider(entries->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    leave_out(instances, "cannot be read: " + ec.message());
  return members;
}
}  // namespace

std::string debug_summary(AppState& state, util::time::TimePoint at,
                          const std::vector<std::string>& left_out) {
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
  if (!left_out.empty()) {
    out += "\n== left out of the bundle ==\n";
    for (const std::string& line : left_out) out += "  " + line + "\n";
  }
  return out;
}

util::Result<std::string> export_debug_bundle(AppState& state) {
  const fs::path home = paths::zomet_home();
  const auto at = util::time::now();
  const Members members = archive_members(home);
  const fs::path summary = home / "debug-summary.txt";
  if (auto written = util::files::write_atomic(summary, debug_summary(state, at, members.left_out));
      !written)
    return util::fail(written.error());

  auto user_home = paths::home_dir();
  if (!user_home) return util::fail("No home folder for the debug bundle");
  const fs::path archive = platform::desktop_dir(*user_home).value_or(*user_home) /
                           ("zomet-debug-" + util::time::local_file_stamp(at) + ".zip");

  // "-y" stores a link that replaced a member after the checks above as a link, never what it
  // points to.
  std::vector<std::string> argv = {"zip", "-j", "-y", archive.string(), summary.string()};
  for (const fs::path& member : members.files) argv.push_back(member.string());
  std::error_code ec;
  const bool earlier_archive = fs::exists(fs::symlink_status(archive, ec));
  auto zip = platform::run_program(argv, "", kZipWait);
  if (!zip && zip.error() != platform::kTimedOut)
    return util::fail("Failed to run zip: " + zip.error());
  if (!zip || !zip->status.success()) {
    // A failure leaves no archive of this export behind; an archive of an earlier export in the
    // same second stays as it was, since zip replaces it only when it succeeds.
    if (!earlier_archive) fs::remove(archive, ec);
    return util::fail("zip failed");
  }

  (void)platform::start_detached(platform::reveal_in_file_manager(archive));
  return util::files::path_text(archive);
}

}  // namespace app
