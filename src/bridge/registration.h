// Registering the host with the Chromium-family browsers: a launcher script that starts this
// executable in host mode with the Zomet folder fixed, and one host manifest per installed browser
// naming the launcher and the one extension allowed to connect.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace native_messaging {
namespace fs = std::filesystem;

inline constexpr const char* kHostName = "com.zomet.bridge";
// The companion extension registered at a start before any other was set up.
inline constexpr const char* kBuiltInExtensionId = "abcdefghijklmnopabcdefghijklmnop";

// "bin/zomet-native-host" in the Zomet folder.
fs::path host_script_path();
// "bin/extension-id" in the Zomet folder: the extension id setup_native_messaging last
// registered, which every start registers again.
fs::path registered_id_path();

// Writes the launcher (mode 0700) and the manifest into every browser found. The id must be 32
// letters from "a" to "p". Answer: "Installed native messaging host in {n} browser(s):\n  {paths}
// \n  script: {script}". Errors: "Invalid extension id: {}...", "Failed to create {}: {}",
// "Failed to write host script: {}", "Failed to chmod: {}", "No browser found to register the
// native host in. Tried: {}".
util::Result<std::string> install_manifest(const std::string& extension_id);

// True when the launcher exists and a listed browser folder holds the manifest.
bool is_installed();

// The extension id a start registers: the one setup_native_messaging last registered (kept in
// registered_id_path), else kBuiltInExtensionId.
std::string registered_extension_id();

// The commands around registration. setup_native_messaging is install_manifest; once it
// succeeded, the id is the one later starts register.
util::Result<std::string> setup_native_messaging(const std::string& extension_id);
util::Json native_messaging_status();
util::Result<std::string> open_chrome_extensions();
util::Result<std::string> open_extension_folder();

}  // namespace native_messaging
