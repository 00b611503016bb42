#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/system_folders.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
fs::path config_home(const fs::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return config && fs::path(config).is_absolute() ? fs::path(config) : home / ".config";
}

}  // namespace

std::vector<fs::path> browser_folders(const fs::path& home) {
  // The per-user folders in the configuration folder, each holding its own
  // "NativeMessagingHosts": the browsers look for them there.
  static constexpr const char* kFolders[] = {
      "google-chrome", "google-chrome-beta",          "google-chrome-unstable",
      "chromium",      "BraveSoftware/Brave-Browser", "microsoft-edge",
      "vivaldi",
  };
  const fs::path config = config_home(home);
  std::vector<fs::path> out;
  for (const char* folder : kFolders) out.push_back(config / folder);
  return out;
}

std::vector<std::string> open_with_default_app(const std::string& target) {
  return {"xdg-open", target};
}

std::vector<std::string> reveal_in_file_manager(const fs::path& file) {
  // The desktop opener has no way to select a file, so the folder holding it opens.
  return open_with_default_app(file.parent_path().string());
}

namespace {

// The folder that a line of "user-dirs.dirs" gives `key`, or nothing when the line is about
// another key or its value is neither "$HOME/..." nor an absolute path. The file is written for
// a shell: KEY="value", a backslash taking the character after it literally.
std::optional<fs::path> user_dir_of_line(std::string_view line, std::string_view key,
                                         const fs::path& home) {
  auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  if (line.starts_with("$HOME/") || line.starts_with("$HOME\"")) {
    value = home.native();
    line.remove_prefix(5);
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') return fs::path(value);
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return std::nullopt;  // no closing quote
}

// XDG_DESKTOP_DIR as "user-dirs.dirs" names it (its last line for the key wins), if it does.
std::optional<fs::path> named_desktop_dir(const fs::path& home) {
  std::ifstream file(config_home(home) / "user-dirs.dirs");
  std::optional<fs::path> named;
  for (std::string line; std::getline(file, line);)
    if (auto value = user_dir_of_line(line, "XDG_DESKTOP_DIR", home)) named = std::move(value);
  return named;
}

}  // namespace

std::optional<fs::path> desktop_dir(const fs::path& home) {
  std::error_code ec;
  if (auto named = named_desktop_dir(home); named && fs::is_directory(*named, ec)) return named;
  if (fs::is_directory(home / "Desktop", ec)) return home / "Desktop";
  return std::nullopt;
}

namespace {

// The first executable file named `name` in a folder of PATH.
std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view folders(path);
  while (true) {
    size_t end = folders.find(':');
    std::string_view folder = folders.substr(0, end);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::vector<std::string>> open_browser_extensions_page() {
  static constexpr const char* kPrograms[] = {
      "google-chrome", "google-chrome-beta", "google-chrome-unstable",
      "chromium",      "brave-browser",      "microsoft-edge",
      "vivaldi",
  };
  for (const char* program : kPrograms)
    if (auto found = find_on_path(program))
      return std::vector<std::string>{found->string(), "chrome://extensions"};
  return std::nullopt;
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self;
}

std::int64_t current_process_id() {
  return static_cast<std::int64_t>(::getpid());
}

}  // namespace platform
