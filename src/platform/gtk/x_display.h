// Whether the window runs on an X display. Kept apart because Xlib's headers define macros
// (Status, None, Bool) that clash with the rest of the shell's names.
#pragma once

namespace platform {

// Whether GDK's default display is an X display (the window on Wayland gives false).
bool default_display_is_x();

}  // namespace platform
