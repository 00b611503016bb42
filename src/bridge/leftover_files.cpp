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

// The most bytes of a profile's name that a left document's file name carries.
constexpr size_t kProfileNameBytes = 200;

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
      fmt::format("zomet-{}-{:013}-{:010}-{:06}.json",
                  util::text::cut_utf8(sanitize_profile(profile_id), kProfileNameBytes),
                  static_cast<long long>(millis), static_cast<long long>(platform::current_process_id()), counter++);
  if (auto made = util::files::create_dirs(inbox_dir()); !made) return made;
  return util::files::create_exclusive(inbox_dir() / name, document);
}

}  // namespace native_messaging
