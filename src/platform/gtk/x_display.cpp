/*
 * Tests the display's GObject type, so having no display gives false.
 */
#include "platform/gtk/x_display.h"

#include <gdk/gdkx.h>

namespace platform {

bool default_display_is_x() {
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
}

}  // namespace platform
