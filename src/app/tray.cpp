/*
 * Builds the tray icon's description, hands it to the shell once, and from then on only reacts to
 * what the shell reports. Clicks and menu choices arrive through two callbacks that meet in
 * toggle_main_window, so the icon and the menu entry treat the window alike. No window state is
 * kept here: each toggle asks the shell afresh.
 */
#include "app/tray.h"

#include "util/files.h"
#include "util/log.h"

namespace tray {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = "tray";
constexpr const char* kImageNames[] = {"icons/icon-trayTemplate@2x.png",
                                       "icons/icon-trayTemplate.png", "icons/32x32.png"};

// Hides the window "main" when it is visible; otherwise (or when visibility cannot be told)
// shows it and gives it the focus.
void toggle_main_window(platform::Shell& shell) {
  auto visible = shell.is_window_visible();
  if (visible && *visible) {
    (void)shell.hide_window();
    return;
  }
  (void)shell.show_window();
  (void)shell.focus_window();
}

// Only a left click released toggles the window.
void on_icon_event(platform::Shell& shell, const platform::TrayEvent& event) {
  if (event.kind == platform::TrayEventKind::click && event.button == platform::MouseButton::left &&
      event.released)
    toggle_main_window(shell);
}

// "quit" ends the application through the shell; "show_hide" toggles the window.
void on_menu_event(platform::Shell& shell, const std::string& item_id) {
  if (item_id == "quit") {
    shell.exit();
  } else if (item_id == "show_hide") {
    toggle_main_window(shell);
  }
}
}  // namespace

std::vector<ImageCandidate> image_candidates(const fs::path& resource_dir,
                                             const fs::path& project_dir) {
  std::vector<ImageCandidate> candidates;
  // An empty folder would turn the names into paths relative to the working directory.
  if (!resource_dir.empty())
    for (const char* name : kImageNames) candidates.push_back({resource_dir / name, false});
  for (const char* name : kImageNames) candidates.push_back({project_dir / name, true});
  return candidates;
}

util::Status init(app::Application& application) {
  platform::Shell& shell = application.shell();
  platform::TrayIcon icon;
  icon.tooltip = "Zomet";
  // The ids must match those on_menu_event compares; it ignores an unknown id, such as the
  // separator's empty one.
  icon.menu = {{"show_hide", "Show / Hide"}, {"", ""}, {"quit", "Quit Zomet"}};
  // Leaves the left click to on_icon_event, which toggles the window.
  icon.menu_on_left_click = false;
  for (const ImageCandidate& candidate :
       image_candidates(shell.resource_dir(), ZOMET_PROJECT_DIR)) {
    // Skips a candidate that does not decode, so the order of image_candidates decides which image
    // wins.
    if (!shell.can_decode_image(candidate.path)) continue;
    if (candidate.dev) {
      util::log::info(kLog, "Tray icon loaded (dev): {}", util::files::path_text(candidate.path));
    } else {
      util::log::info(kLog, "Tray icon loaded: {}", util::files::path_text(candidate.path));
    }
    icon.image = candidate.path;
    icon.image_is_template = true;
    break;
  }
  // A missing image is no error: the icon is still added, so the user keeps the menu.
  if (!icon.image) util::log::warn(kLog, "No tray icon found, using default");
  // Both callbacks hold the shell by reference and run after init has returned, so the shell must
  // outlive them.
  icon.on_event = [&shell](const platform::TrayEvent& event) { on_icon_event(shell, event); };
  icon.on_menu = [&shell](const std::string& id) { on_menu_event(shell, id); };
  return shell.add_tray_icon(std::move(icon));
}

}  // namespace tray
