// The menu-bar icon's behaviour on the headless shell: its menu, its image search, and what its
// clicks and menu items do to the window.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/tray.h"
#include "platform/headless_shell.h"
#include "support/temp_home.h"

namespace tray {
namespace {

namespace fs = std::filesystem;
using platform::MouseButton;
using platform::TrayEvent;
using platform::TrayEventKind;

// Copies the project's own 32x32.png to `path`, creating the folders above it first because an
// output stream does not create them. Both streams are binary so that the bytes arrive unchanged
// and the copy decodes as an image.
void write_png(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ifstream source(fs::path(ZOMET_PROJECT_DIR) / "icons" / "32x32.png", std::ios::binary);
  std::ofstream(path, std::ios::binary) << source.rdbuf();
}

TEST(Tray, menu_tooltip_and_left_click_rules) {
  platform::HeadlessShell shell;
  app::Application application(shell);
  ASSERT_TRUE(init(application));
  auto icon = shell.tray_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Zomet");
  EXPECT_FALSE(icon->menu_on_left_click);
  ASSERT_EQ(icon->menu.size(), 3u);
  EXPECT_EQ(icon->menu[0].id, "show_hide");
  EXPECT_EQ(icon->menu[0].text, "Show / Hide");
  EXPECT_TRUE(icon->menu[1].id.empty());
  EXPECT_EQ(icon->menu[2].id, "quit");
  EXPECT_EQ(icon->menu[2].text, "Quit Zomet");

  // Nothing but a released left click moves the window.
  for (TrayEvent ignored : {TrayEvent{TrayEventKind::click, MouseButton::left, false},
                            TrayEvent{TrayEventKind::click, MouseButton::right, true},
                            TrayEvent{TrayEventKind::click, MouseButton::middle, true},
                            TrayEvent{TrayEventKind::double_click, MouseButton::left, true},
                            TrayEvent{TrayEventKind::enter, MouseButton::left, true},
                            TrayEvent{TrayEventKind::move, MouseButton::left, true},
                            TrayEvent{TrayEventKind::leave, MouseButton::left, true}})
    shell.tray_event(ignored);
  // Checked before the first effective click, because the shell's request log only grows and the
  // final comparison below covers the whole of it.
  EXPECT_TRUE(shell.window_requests().empty());

  // The window starts visible, so the first release hides it and the second shows and focuses it.
  // The menu item then toggles as a click does and adds the last "hide", while the unknown id adds
  // nothing, which leaves four requests.
  TrayEvent click{TrayEventKind::click, MouseButton::left, true};
  shell.tray_event(click);
  EXPECT_EQ(*shell.is_window_visible(), false);
  shell.tray_event(click);
  EXPECT_EQ(*shell.is_window_visible(), true);
  shell.tray_menu("show_hide");
  shell.tray_menu("unknown");
  EXPECT_EQ(shell.window_requests(), (std::vector<std::string>{"hide", "show", "focus", "hide"}));
}

TEST(Tray, quit_ends_the_main_loop_through_the_exit_handler) {
  platform::HeadlessShell shell;
  app::Application application(shell);
  ASSERT_TRUE(init(application));
  bool exit_ran = false;
  shell.on_exit([&] { exit_ran = true; });
  // run() holds this thread until the loop ends, so the menu item has to be chosen from another
  // one. The flag is read only after run() has returned and that thread is joined.
  std::thread quitter([&] { shell.tray_menu("quit"); });
  EXPECT_EQ(shell.run(), 0);
  quitter.join();
  EXPECT_TRUE(exit_ran);
}

TEST(Tray, image_search_order_prefers_the_resource_folder_then_the_project_folder) {
  auto candidates = image_candidates("/res", "/proj");
  std::vector<std::string> paths;
  for (const auto& c : candidates) paths.push_back(c.path.string() + (c.dev ? " dev" : ""));
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/res/icons/icon-trayTemplate@2x.png", "/res/icons/icon-trayTemplate.png",
                       "/res/icons/32x32.png", "/proj/icons/icon-trayTemplate@2x.png dev",
                       "/proj/icons/icon-trayTemplate.png dev", "/proj/icons/32x32.png dev"}));
  // An empty resource folder gives no candidates, rather than paths relative to nowhere, so three
  // of the six remain.
  EXPECT_EQ(image_candidates("", "/proj").size(), 3u);
}

// Of the resource folder's three candidates the first does not decode and the second does not
// exist, so the search falls through to the third.
TEST(Tray, the_32px_icon_of_the_resource_folder_is_used_when_no_template_decodes) {
  testing_support::TempHome home;
  fs::path resources = home.path() / "resources";
  write_png(resources / "icons" / "32x32.png");
  // A template file that is no image is passed over.
  std::ofstream(resources / "icons" / "icon-trayTemplate@2x.png") << "not an image";
  platform::HeadlessShell shell(resources);
  app::Application application(shell);
  ASSERT_TRUE(init(application));
  auto icon = shell.tray_icon();
  ASSERT_TRUE(icon && icon->image);
  EXPECT_EQ(*icon->image, resources / "icons" / "32x32.png");
  // The icon is marked as a template even when the plain 32-pixel file was the one chosen.
  EXPECT_TRUE(icon->image_is_template);
}

}  // namespace
}  // namespace tray
