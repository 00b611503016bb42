// Where this platform keeps what other programs own: the Chromium-family browsers' folders, the
// program that opens files and addresses, and this executable's own path and process id.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The browsers' own folders (the folder whose "NativeMessagingHosts" a browser reads), in the
// order they are registered, under the given home folder (on Linux in the configuration folder,
// XDG_CONFIG_HOME when that is an absolute path); whether they exist is not checked.
std::vector<std::filesystem::path> browser_folders(const std::filesystem::path& home);

// The argument vector that opens `target` (a file, folder or address) with its default program.
std::vector<std::string> open_with_default_app(const std::string& target);

// The argument vector that shows the file `file` in the system's file manager: selected in its
// folder where the platform can do that, else the folder opened.
std::vector<std::string> reveal_in_file_manager(const std::filesystem::path& file);

// The user's desktop folder under the given home folder, when it exists as a folder: on Linux the
// folder that XDG_DESKTOP_DIR names in "user-dirs.dirs" (in XDG_CONFIG_HOME when that is an
// absolute path, else in ~/.config), else "Desktop". Nothing when neither exists.
std::optional<std::filesystem::path> desktop_dir(const std::filesystem::path& home);

// The argument vector that shows a Chromium-family browser's extensions page: the first such
// browser installed. Nothing when none is found.
std::optional<std::vector<std::string>> open_browser_extensions_page();

// The running executable's absolute path, when the system can tell.
std::optional<std::filesystem::path> current_executable();

// The system's id of this process.
std::int64_t current_process_id();

}  // namespace platform
