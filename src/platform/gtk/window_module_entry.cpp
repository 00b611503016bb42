// The window module's one export: the maker of the GTK shell, found by name when the desktop
// application starts.
#include "platform/gtk/gtk_shell.h"
#include "platform/window_module.h"

extern "C" {
__attribute__((visibility("default"))) extern const platform::MakeWindowShell zomet_make_window_shell;
const platform::MakeWindowShell zomet_make_window_shell = &platform::make_gtk_shell;
}
