// Saves the X display's whole screen as a PNG: the window smoke test's artefact.
// Usage: zomet_screenshot OUTPUT.png
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("usage: zomet_screenshot OUTPUT.png (with a display)\n", stderr);
    return 2;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* image = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                gdk_window_get_height(root));
  GError* error = nullptr;
  if (!image || !gdk_pixbuf_save(image, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "zomet_screenshot: %s\n", error ? error->message : "no image");
    return 1;
  }
  g_object_unref(image);
  return 0;
}
