// The Zomet folder: every file the application keeps for itself lives under it.
#pragma once

#include <filesystem>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace paths {

namespace fs = std::filesystem;

// ZOMET_HOME when set to valid UTF-8 that is not blank (trimmed, used as is), else ".zomet" in the
// user's home folder. Without either the program stops with "No home directory". Never cached.
fs::path zomet_home();

// The home folder as the platform reports it ($HOME, else the password database), if any.
std::optional<fs::path> home_dir();

// home_dir(), or the program stops with "No home directory".
fs::path user_home();

// "data/conversations.json" in the Zomet folder: a legacy file only reported and removed.
fs::path conversations_path();

// {"dataDir", "legacyBridgeDir", "legacyConversationsPath", "zometDir"}; never fails.
util::Json get_data_paths();

// The whole file at `path` as UTF-8 text, or "Failed to read {path}: {cause}". Only files inside
// the Zomet folder are read (a relative path is taken from the working folder): a path outside
// it, or one that leads out of it by "..", or through a link, fails with the cause "outside the
// Zomet folder".
util::Result<std::string> read_file(const std::string& path);

}  // namespace paths
