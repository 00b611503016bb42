// Looks at the application's top-level window on the X display as a window manager would.
// Usage: zomet_window_probe state TITLE   prints "viewable", "unmapped" or "none"
//        zomet_window_probe close TITLE   asks the window to close (WM_DELETE_WINDOW), as the
//                                          window manager's close button does
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The top-level window with the title, among the root window's children.
Window find_window(Display* display, const std::string& title) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
    return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "state") != 0 && std::strcmp(argv[1], "close") != 0)) {
    std::fputs("usage: zomet_window_probe state|close TITLE\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("zomet_window_probe: cannot open the display\n", stderr);
    return 1;
  }
  const Window window = find_window(display, argv[2]);
  int status = 0;
  if (std::strcmp(argv[1], "state") == 0) {
    XWindowAttributes attributes;
    if (!window || !XGetWindowAttributes(display, window, &attributes))
      std::puts("none");
    else
      std::puts(attributes.map_state == IsViewable ? "viewable" : "unmapped");
  } else if (!window) {
    std::fputs("zomet_window_probe: no such window\n", stderr);
    status = 1;
  } else {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return status;
}
