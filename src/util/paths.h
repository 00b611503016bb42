// The Zomet folder: every file the application keeps for itself lives under it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/json.h"

namespace paths {

namespace fs = std::filesystem;

// ZOMET_HOME when set to valid UTF-8 that is not blank (trimmed, used as is), else ".zomet" in the
// user's home folder. Without either the program stops with "No home directory". Never cached.
fs::path zomet_home();

// zomet_home(), or nothing where it would stop the program.
std::optional<fs::path> known_zomet_home();

// The home folder as the platform reports it ($HOME, else the password database), if any.
std::optional<fs::path> home_dir();

// home_dir(), or the program stops with "No home directory".
fs::path user_home();

// "data/conversations.json" in the Zomet folder: a legacy file only reported and removed.
fs::path conversations_path();

// {"dataDir", "legacyBridgeDir", "legacyConversationsPath", "zometDir"}; never fails.
util::Json get_data_paths();

}  // namespace paths
