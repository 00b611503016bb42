#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/system_folders.h"

namespace platform {
namespace fs = std::filesystem;

std::vector<fs::path> browser_folders(const fs::path& home) {
  // The per-user folders under ~/.config, each holding its own "NativeMessagingHosts".
  static constexpr const char* kFolders[] = {
      "google-chrome",  "google-chrome-beta", "google-chrome-unstable", "chromium",
      "BraveSoftware/Brave-Browser", "microsoft-edge", "vivaldi",
  };
  std::vector<fs::path> out;
  for (const char* folder : kFolders) out.push_back(home / ".config" / folder);
  return out;
}

std::vector<std::string> open_with_default_app(const std::string& target) {
  return {"xdg-open", target};
}

std::vector<std::string> reveal_in_file_manager(const fs::path& file) {
  // The desktop opener has no way to select a file, so the folder holding it opens.
  return open_with_default_app(file.parent_path().string());
}

fs::path desktop_dir(const fs::path& home) { return home / "Desktop"; }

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
      "google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium",
      "brave-browser", "microsoft-edge",     "vivaldi",
  };
  for (const char* program : kPrograms)
    if (auto found = find_on_path(program)) return std::vector<std::string>{found->string(),
                                                                             "chrome://extensions"};
  return std::nullopt;
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self;
}

}  // namespace platform
