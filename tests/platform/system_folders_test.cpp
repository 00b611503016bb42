/*
 * Runs a table of cases through platform::desktop_dir, each against a home folder built for it
 * alone. A case gives the text of user-dirs.dirs, the value of XDG_CONFIG_HOME and the folders
 * that exist; the loop turns these into real files and environment, then compares the answer with
 * the expected folder or with none. The environment is shared by the whole process, so each round
 * sets or clears the variable before the call.
 */
#include "platform/system_folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

struct DesktopCase {
  const char* what;
  // Written to "user-dirs.dirs" in ~/.config, or in the folder XDG_CONFIG_HOME names when
  // `config_home` is set; nothing written when null. "@" stands for the temporary folder.
  const char* user_dirs;
  const char* config_home;
  std::vector<const char*> folders;  // made under the home folder
  const char* expected;              // under the home folder; null for none
};

// Each pass searches from the start again, so the loop ends only if the root's own path has no
// "@". With root /tmp/x, "@/config" becomes "/tmp/x/config".
std::string with_root(std::string text, const fs::path& root) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root.string());
  return text;
}

TEST(DesktopDir, follows_user_dirs_then_desktop_and_else_names_none) {
  const DesktopCase cases[] = {
      {"a named folder under $HOME",
       "# written by the session\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
       nullptr,
       {"Schreibtisch", "Desktop"},
       "Schreibtisch"},
      {"an absolute path, blanks around '='",
       "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n  XDG_DESKTOP_DIR = \"@/home/Bureau\"\n",
       nullptr,
       {"Bureau", "Docs"},
       "Bureau"},
      {"escaped characters",
       "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n",
       nullptr,
       {"My \"Desk\""},
       "My \"Desk\""},
      {"the last line wins",
       "XDG_DESKTOP_DIR=\"$HOME/One\"\nXDG_DESKTOP_DIR=\"$HOME/Two\"\n",
       nullptr,
       {"One", "Two"},
       "Two"},
      {"a named folder that is missing",
       "XDG_DESKTOP_DIR=\"$HOME/Gone\"\n",
       nullptr,
       {"Desktop"},
       "Desktop"},
      {"a relative value is no path",
       "XDG_DESKTOP_DIR=\"Schreibtisch\"\n",
       nullptr,
       {"Schreibtisch"},
       nullptr},
      {"a longer key is another key",
       "XDG_DESKTOP_DIRS=\"$HOME/Other\"\n",
       nullptr,
       {"Other", "Desktop"},
       "Desktop"},
      {"an unclosed quote", "XDG_DESKTOP_DIR=\"$HOME/Open\n", nullptr, {"Open"}, nullptr},
      {"the file in XDG_CONFIG_HOME",
       "XDG_DESKTOP_DIR=\"$HOME/Elsewhere\"\n",
       "@/config",
       {"Elsewhere", "Desktop"},
       "Elsewhere"},
      {"a relative XDG_CONFIG_HOME is ignored for ~/.config",
       "XDG_DESKTOP_DIR=\"$HOME/Elsewhere\"\n",
       "config",
       {"Elsewhere"},
       "Elsewhere"},
      {"no file, a Desktop folder", nullptr, nullptr, {"Desktop"}, "Desktop"},
      {"no file, no Desktop", nullptr, nullptr, {}, nullptr},
  };
  for (const DesktopCase& c : cases) {
    testing_support::TempHome root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    for (const char* folder : c.folders) fs::create_directories(home / folder);
    // Stays empty when the case names no folder; an empty path is not absolute, which the choice
    // of folder below relies on.
    const fs::path config_home = c.config_home ? with_root(c.config_home, root.path()) : "";
    if (c.config_home) {
      setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    if (c.user_dirs) {
      // A relative value such as "config" is still exported above, but the file goes to ~/.config,
      // where the lookup is expected to fall back.
      const fs::path config = config_home.is_absolute() ? config_home : home / ".config";
      fs::create_directories(config);
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // desktop_dir reads it.
      std::ofstream(config / "user-dirs.dirs") << with_root(c.user_dirs, root.path());
    }
    auto found = platform::desktop_dir(home);
    if (c.expected) {
      EXPECT_EQ(found, home / c.expected) << c.what;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.what;
    }
  }
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
