/*
 * Works out the folders from the environment on each call, so a changed variable counts from the
 * next one. known_zomet_home() makes the choice and may answer nothing, while zomet_home() ends
 * the process in that case. The data paths are built on zomet_home(), so they can end it too.
 */
#include "util/paths.h"

#include <cstdio>
#include <cstdlib>

#include "util/text.h"
#include "util/user_account.h"

namespace paths {

namespace {
std::string path_text(const fs::path& path) {
  return util::text::replace_invalid_utf8(path.native());
}
}  // namespace

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset, so the account lookup decides.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  return util::user_account::home_folder();
}

std::optional<fs::path> known_zomet_home() {
  if (const char* value = std::getenv("ZOMET_HOME")) {
    std::string text(value);
    // Invalid UTF-8 or a blank value falls through to the home folder; " /srv/z " gives /srv/z.
    if (util::text::is_valid_utf8(text)) {
      std::string_view trimmed = util::text::trim_white_space(text);
      if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
  }
  if (auto home = home_dir()) return *home / ".zomet";
  return std::nullopt;
}

fs::path zomet_home() {
  if (auto home = known_zomet_home()) return *home;
  return user_home() / ".zomet";  // stops the program with "No home directory"
}

fs::path user_home() {
  auto home = home_dir();
  if (!home) {
    std::fputs("No home directory\n", stderr);
    std::exit(1);
  }
  return *home;
}

fs::path conversations_path() {
  return zomet_home() / "data" / "conversations.json";
}

util::Json get_data_paths() {
  fs::path home = zomet_home();
  return util::Json{
      {"dataDir", path_text(home / "data")},
      {"legacyBridgeDir", path_text(home / "inbox")},
      {"legacyConversationsPath", path_text(conversations_path())},
      {"zometDir", path_text(home)},
  };
}

}  // namespace paths
