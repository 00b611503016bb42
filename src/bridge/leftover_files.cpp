#include "bridge/leftover_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include "bridge/host_files.h"
#include "platform/system_folders.h"
#include "store/ingest.h"
#include "util/files.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time.h"

namespace native_messaging {

namespace fs = std::filesystem;
using util::fail;
using util::Result;

namespace {

// Older hosts named a left document "zomet-{profile}-{ms}-{pid}-{n}.json", {profile} its
// sanitize_profile form cut to this many bytes: a form two profiles can share, and one that a
// plain prefix of another's name ("p1" of "p10") cannot be told from by prefix.
constexpr size_t kOldProfileNameBytes = 200;
// Between the profile's name and the rest of a left document's name: a character no
// profile_file_name holds, so the part before it names one profile alone.
constexpr char kAfterProfile = '.';

fs::path inbox_dir() {
  return paths::zomet_home() / "inbox";
}

// The matching entries in ascending name order; a missing or unreadable folder, or an entry that
// cannot be read, contributes nothing.
std::vector<fs::path> leftover_files(const fs::path& inbox) {
  std::vector<fs::path> found;
  for (fs::path& entry : util::files::folder_entries(inbox)) {
    // "zomet-*.json" on the name alone: "[", "*" or "?" in the Zomet folder's own path can
    // neither break the match nor reach another folder.
    if (util::files::name_matches(entry.filename().string(), "zomet-", ".json"))
      found.push_back(std::move(entry));
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return found;
}

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is `head` and then "{13 digits}-{10 digits}-{6 or more digits}.json", the time,
// process and count of a document left by a host.
bool left_document_of(std::string_view name, std::string_view head) {
  constexpr std::string_view kJson = ".json";
  constexpr size_t kShortestTail = 13 + 1 + 10 + 1 + 6;
  if (name.size() < head.size() + kShortestTail + kJson.size() || !name.starts_with(head) ||
      !name.ends_with(kJson))
    return false;
  const std::string_view tail = name.substr(head.size(), name.size() - head.size() - kJson.size());
  return digits(tail.substr(0, 13)) && tail[13] == '-' && digits(tail.substr(14, 10)) &&
         tail[24] == '-' && digits(tail.substr(25));
}

}  // namespace

Result<std::string> ingest_legacy_bridge_files(local_state::Connection& db) {
  if (auto data = local_state::ensure_data_dir(); !data) return fail(data.error());

  const std::vector<fs::path> files = leftover_files(inbox_dir());
  if (files.empty()) return std::string("No legacy bridge files found");

  size_t ingested_files = 0;
  uint64_t conversations = 0;
  uint64_t messages = 0;
  for (const fs::path& file : files) {
    const std::string shown = util::files::path_text(file);
    auto text = util::files::read_text(file, util::files::FileKind::document);
    if (!text) {
      util::files::set_aside(file, fmt::format("Failed to read {}: {}", shown, text.error()));
      continue;
    }
    auto document = util::json_in_proportion(*text).and_then(
        [&text] { return util::parse_json_or_error(*text); });
    if (!document) {
      util::files::set_aside(file, fmt::format("Failed to parse {}: {}", shown, document.error()));
      continue;
    }
    // A store failure is no fault of the file: it stays, with the later ones, for the next run.
    auto ingested = local_state::ingest_zomet_json(db, *document);
    if (!ingested) return fail(ingested.error());
    ++ingested_files;
    conversations += ingested->conversations;
    messages += ingested->messages;
    // A file that cannot be deleted is ingested again next time, harmlessly.
    (void)util::files::remove_file(file);
  }
  return fmt::format("Ingested {} legacy bridge files into SQLite ({} conversations, {} messages)",
                     ingested_files, conversations, messages);
}

util::Status leave_for_application(std::string_view profile_id, std::string_view document) {
  static std::atomic<unsigned> counter{0};
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(util::time::now().time_since_epoch())
          .count();
  const std::string name =
      fmt::format("zomet-{}{}{:013}-{:010}-{:06}.json", profile_file_name(profile_id),
                  kAfterProfile, static_cast<long long>(millis),
                  static_cast<long long>(platform::current_process_id()), counter++);
  if (auto made = util::files::create_dirs(inbox_dir()); !made) return made;
  return util::files::create_exclusive(inbox_dir() / name, document);
}

void remove_left_for_profile(std::string_view profile_id) {
  const std::string head = "zomet-" + profile_file_name(profile_id) + kAfterProfile;
  const std::string old_head =
      "zomet-" +
      std::string(util::text::cut_utf8(sanitize_profile(profile_id), kOldProfileNameBytes)) + "-";
  for (const fs::path& file : leftover_files(inbox_dir())) {
    const std::string name = file.filename().string();
    if (left_document_of(name, head) || left_document_of(name, old_head))
      (void)util::files::remove_file(file);
  }
}

}  // namespace native_messaging
