// The window module's one export: the maker of the GTK shell, found by name when the desktop
// application starts. The shell serves the page this module carries.
#include "platform/asset_table.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/window_module.h"

namespace {

util::Result<std::unique_ptr<platform::Shell>> make_window_shell(std::vector<std::string> args) {
  return platform::make_gtk_shell(std::move(args), platform::embedded_assets());
}

}  // namespace

extern "C" {
__attribute__((
    visibility("default"))) extern const platform::MakeWindowShell zomet_make_window_shell;
const platform::MakeWindowShell zomet_make_window_shell = &make_window_shell;
}
