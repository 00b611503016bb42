#include "platform/window_module.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/system_folders.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kModuleName = "zomet-window.so";

// Beside the executable (a build), then the installed library folder as seen from the
// executable's folder (an install, wherever its prefix).
std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  if (auto self = current_executable()) {
    const fs::path folder = self->parent_path();
    out.push_back(folder / kModuleName);
    out.push_back((folder / ZOMET_MODULE_FROM_BIN / kModuleName).lexically_normal());
  }
  return out;
}

}  // namespace

util::Result<std::unique_ptr<Shell>> load_window_shell(std::vector<std::string> args) {
  std::string reasons;
  for (const fs::path& candidate : module_candidates()) {
    std::error_code ignored;
    if (!fs::exists(candidate, ignored)) continue;
    // The module stays loaded for the life of the process: the shell's code lives in it.
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = ::dlerror();
      reasons = why ? why : candidate.string();
      continue;
    }
    auto* make = static_cast<const MakeWindowShell*>(::dlsym(module, "zomet_make_window_shell"));
    if (!make || !*make)
      return util::fail("window module without its entry: " + candidate.string());
    return (*make)(std::move(args));
  }
  if (reasons.empty())
    return util::fail("Failed to load the window module: zomet-window.so not found");
  return util::fail("Failed to load the window module: " + reasons);
}

}  // namespace platform
