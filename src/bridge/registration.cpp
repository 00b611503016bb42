#include "bridge/registration.h"

#include <optional>
#include <system_error>

#include "platform/process.h"
#include "platform/system_folders.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace native_messaging {
namespace {

namespace files = util::files;

// "{}.json" with the host name.
constexpr const char* kManifestFile = "com.zomet.bridge.json";
// The launcher's mode: the browser runs it, so it is executable from the moment it is in place;
// the browser runs as this user, and no one else needs it.
constexpr fs::perms kLauncherMode = fs::perms::owner_all;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_valid_extension_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (c < 'a' || c > 'p') return false;
  return true;
}

// The path between single quotes for the shell: nothing inside is special except the quote
// itself, which closes the quoting, is written escaped and reopens it.
std::string shell_quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.native()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string launcher_text(const fs::path& zomet_home, const fs::path& executable) {
  return "#!/bin/bash\n"
         "# Zomet native messaging host (ZOMET_HOME baked in for the Chrome-spawned helper)\n"
         "exec env ZOMET_HOME=" +
         shell_quoted(zomet_home) + " " + shell_quoted(executable) + " --native-messaging \"$@\"\n";
}

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path : out.lexically_normal();
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The "NativeMessagingHosts" folders of the browser folders that exist, in registration order;
// empty without a home folder.
std::vector<fs::path> manifest_dirs() {
  std::vector<fs::path> out;
  auto home = paths::home_dir();
  if (!home) return out;
  for (const auto& folder : platform::browser_folders(*home))
    if (path_exists(folder)) out.push_back(folder / "NativeMessagingHosts");
  return out;
}

// The manifest's JSON text for an extension id (pretty-printed, sorted keys).
std::string manifest_text(const std::string& extension_id, const fs::path& script) {
  util::Json manifest = {
      {"allowed_origins", util::Json::array({"chrome-extension://" + extension_id + "/"})},
      {"description", "Zomet — multi-platform conversation bridge"},
      {"name", kHostName},
      {"path", files::path_text(script)},
      {"type", "stdio"},
  };
  return util::dump_pretty(manifest);
}

}  // namespace

fs::path host_script_path() {
  return paths::zomet_home() / "bin" / "zomet-native-host";
}
fs::path registered_id_path() {
  return paths::zomet_home() / "bin" / "extension-id";
}

util::Result<std::string> install_manifest(const std::string& extension_id) {
  if (!is_valid_extension_id(extension_id))
    return util::fail("Invalid extension id: " + util::text::quoted_prefix(extension_id) +
                      " (expected 32 letters from a to p)");
  fs::path script = absolute_path(host_script_path());
  fs::path bin = script.parent_path();
  if (auto made = files::create_dirs(bin); !made)
    return util::fail("Failed to create " + files::path_text(bin) + ": " + made.error());
  // The launcher runs this program; one that names a program that is not there would only make
  // every browser report that its host ended.
  auto self = platform::current_executable();
  if (!self)
    return util::fail("Failed to write host script: the path of this program cannot be found");
  const fs::path executable = absolute_path(*self);
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec))
    return util::fail("Failed to write host script: the program it would start, " +
                      files::path_text(executable) + ", does not exist");
  if (auto written = files::write_atomic(
          script, launcher_text(absolute_path(paths::zomet_home()), executable), kLauncherMode);
      !written)
    return util::fail("Failed to write host script: " + written.error());

  std::string manifest = manifest_text(extension_id, script);
  std::vector<std::string> installed;
  std::vector<std::string> failures;
  for (const auto& folder : manifest_dirs()) {
    if (auto made = files::create_dirs(folder); !made) {
      failures.push_back(files::path_text(folder) + ": " + made.error());
      continue;
    }
    fs::path file = folder / kManifestFile;
    if (auto written = files::write_atomic(file, manifest); !written) {
      failures.push_back(files::path_text(file) + ": " + written.error());
      continue;
    }
    installed.push_back(files::path_text(file));
  }
  if (!installed.empty())
    return "Installed native messaging host in " + std::to_string(installed.size()) +
           " browser(s):\n  " + join(installed, "\n  ") + "\n  script: " + files::path_text(script);
  return util::fail("No browser found to register the native host in. Tried: " +
                    (failures.empty() ? std::string("no Chromium-family browser detected")
                                      : join(failures, "; ")));
}

bool is_installed() {
  if (!path_exists(host_script_path())) return false;
  for (const auto& folder : manifest_dirs())
    if (path_exists(folder / kManifestFile)) return true;
  return false;
}

namespace {
// The id kept in "bin/extension-id", trimmed of the white space an editor leaves around it;
// nothing when no file is there. Error: the file cannot be read, or holds no valid id.
util::Result<std::optional<std::string>> kept_extension_id() {
  auto kept = files::read_text(registered_id_path(), files::FileKind::extension_id);
  if (!kept && util::folder::is_missing(kept.error())) return std::nullopt;
  if (!kept) return util::fail(kept.error());
  const std::string id(util::text::trim_white_space(*kept));
  if (!is_valid_extension_id(id))
    return util::fail("Invalid extension id: " + util::text::quoted_prefix(id) +
                      " (expected 32 letters from a to p)");
  return id;
}
}  // namespace

std::string registered_extension_id() {
  auto kept = kept_extension_id();
  if (kept && *kept) return **kept;
  if (!kept)
    util::log::warn("native_messaging", "{}: {}; the built-in extension id is registered",
                    files::path_text(registered_id_path()), kept.error());
  return kBuiltInExtensionId;
}

util::Result<std::string> setup_native_messaging(const std::string& extension_id) {
  auto installed = install_manifest(extension_id);
  if (!installed) return installed;
  if (auto kept = files::write_atomic(registered_id_path(), extension_id); !kept)
    return util::fail("Failed to keep the extension id: " + kept.error());
  return installed;
}

util::Json native_messaging_status() {
  // The extension named in "bin/extension-id" is not let in while that file is unusable.
  return {{"installed", is_installed() && kept_extension_id().has_value()}};
}

util::Result<std::string> open_chrome_extensions() {
  auto command = platform::open_browser_extensions_page();
  if (!command) return util::fail("Failed to open Chrome: no Chromium-family browser found");
  if (auto started = platform::start_detached(*command); !started)
    return util::fail("Failed to open Chrome: " + started.error());
  return std::string("Opened Chrome extensions page");
}

util::Result<std::string> open_extension_folder() {
  auto home = paths::home_dir();
  if (home) {
    for (const char* candidate : {"Developer/kestrel-moor/zomet/apps/extension/.output/chrome-mv3",
                                  "Developer/zomet/.output/chrome-mv3"}) {
      fs::path folder = *home / candidate;
      if (!path_exists(folder)) continue;
      std::string text = files::path_text(folder);
      if (auto started = platform::start_detached(platform::open_with_default_app(folder.string()));
          !started)
        return util::fail("Failed to open Finder: " + started.error());
      return "Opened: " + text;
    }
  }
  return util::fail(
      "Extension build not found (looked for ~/Developer/kestrel-moor/zomet/apps/extension/"
      ".output/chrome-mv3 and ~/Developer/zomet/.output/chrome-mv3): build the extension first");
}

}  // namespace native_messaging
