#include "bridge/leftover_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "store/ingest.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/paths.h"

namespace native_messaging {

namespace fs = std::filesystem;
using util::fail;
using util::Result;

namespace {

constexpr const char* kLog = "native_messaging";
// An unreadable file's new name ends so; the reader matches only names ending in ".json".
constexpr const char* kSetAsideSuffix = ".unreadable";
// How many set-aside names one leftover file may take ("….unreadable", "….1.unreadable", …).
constexpr int kSetAsideNames = 100;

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

// Moves an unreadable file out of the reader's way under a name it skips, keeping every earlier
// one set aside under the same name; a file that cannot be moved stays where it is.
void set_aside(const fs::path& file, const std::string& why) {
  const std::string shown = util::files::path_text(file);
  for (int attempt = 0; attempt < kSetAsideNames; ++attempt) {
    fs::path aside = file;
    aside += (attempt ? "." + std::to_string(attempt) : std::string()) + kSetAsideSuffix;
    auto moved = util::files::rename_unless_taken(file, aside);
    if (!moved && moved.error() == util::files::kNameTaken) continue;
    if (moved)
      util::log::warn(kLog, "{}; set aside as {}", why, util::files::path_text(aside));
    else
      util::log::warn(kLog, "{}; it stays, as it cannot be set aside: {}", why, moved.error());
    return;
  }
  util::log::warn(kLog, "{}; it stays, as every set-aside name for {} is taken", why, shown);
}

}  // namespace

Result<std::string> ingest_legacy_bridge_files(local_state::Connection& db) {
  if (auto data = local_state::ensure_data_dir(); !data) return fail(data.error());

  const std::vector<fs::path> files = leftover_files(paths::zomet_home() / "inbox");
  if (files.empty()) return std::string("No legacy bridge files found");

  size_t ingested_files = 0;
  uint64_t conversations = 0;
  uint64_t messages = 0;
  for (const fs::path& file : files) {
    const std::string shown = util::files::path_text(file);
    auto text = util::files::read_text(file);
    if (!text) {
      set_aside(file, fmt::format("Failed to read {}: {}", shown, text.error()));
      continue;
    }
    auto document = util::parse_json_or_error(*text);
    if (!document) {
      set_aside(file, fmt::format("Failed to parse {}: {}", shown, document.error()));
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

}  // namespace native_messaging
