#include "platform/window_module.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/system_folders.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kModuleName = "zomet-window.so";

std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  if (auto self = current_executable()) out.push_back(self->parent_path() / kModuleName);
  out.push_back(fs::path(ZOMET_MODULE_DIR) / kModuleName);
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
    if (!make || !*make) return util::fail("window module without its entry: " + candidate.string());
    return (*make)(std::move(args));
  }
  if (reasons.empty()) return util::fail("Failed to load the window module: zomet-window.so not found");
  return util::fail("Failed to load the window module: " + reasons);
}

}  // namespace platform
