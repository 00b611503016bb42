/*
 * Builds macOS folder paths and argument vectors for the open command, and looks up this process's
 * own path and id. Nothing here launches a program; the caller runs the vectors.
 */
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "platform/system_folders.h"

namespace platform {
namespace fs = std::filesystem;

std::vector<fs::path> browser_folders(const fs::path& home) {
  static constexpr const char* kFolders[] = {
      "Google/Chrome",
      "Google/Chrome Beta",
      "Google/Chrome Canary",
      "Google/Chrome Dev",
      "Chromium",
      "BraveSoftware/Brave-Browser",
      "BraveSoftware/Brave-Browser-Beta",
      "Microsoft Edge",
      "Microsoft Edge Beta",
      "Vivaldi",
      "Arc/User Data",
      "Arc",
      "company.thebrowser.dia",
  };
  std::vector<fs::path> out;
  for (const char* folder : kFolders) out.push_back(home / "Library/Application Support" / folder);
  return out;
}

std::vector<std::string> open_with_default_app(const std::string& target) {
  return {"open", target};
}

std::vector<std::string> reveal_in_file_manager(const fs::path& file) {
  return {"open", "-R", file.string()};
}

std::optional<fs::path> desktop_dir(const fs::path& home) {
  std::error_code ec;
  if (fs::is_directory(home / "Desktop", ec)) return home / "Desktop";
  return std::nullopt;
}

// The browser is fixed and its presence is not checked, so this always returns a command.
std::optional<std::vector<std::string>> open_browser_extensions_page() {
  return std::vector<std::string>{"open", "-a", "Google Chrome", "chrome://extensions"};
}

std::optional<fs::path> current_executable() {
  uint32_t size = 0;
  // Without room for the path the call fails but stores the size it needs, terminating null
  // included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  // Cuts the terminating null, which would otherwise stay in the path: a 10-character path needs
  // size 11 and is cut back to 10.
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  std::error_code ec;
  fs::path resolved = fs::canonical(buffer, ec);
  // The path as reported still serves when its links cannot be resolved.
  return ec ? fs::path(buffer) : resolved;
}

std::int64_t current_process_id() {
  return static_cast<std::int64_t>(::getpid());
}

}  // namespace platform
