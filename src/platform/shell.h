// What the application needs of the desktop shell around it: the window "main", events to the
// page, the handlers the shell calls, exit and restart. A GTK shell shows a real window; the
// headless shell records what is asked of it, for tests and the HTTP test shell.
//
// Threads: the handlers, create_window, add_tray_icon and run are called on the main thread, before
// the loop runs (run starts it). Every other method may be called from any thread, before and
// after the loop starts: a shell queues the window work for its main loop and does it there, on
// the main thread only. The GTK shell runs the handlers on its loop; the headless shell on the
// calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace platform {

// A command call from the page, and the one answer it takes: the value's JSON text on success,
// the error as a JSON string on failure.
struct CommandCall {
  std::string name;
  util::Json args;
};
struct CommandAnswer {
  bool ok;
  std::string json;
};
using CommandHandler = std::function<void(CommandCall, std::function<void(CommandAnswer)> answer)>;

// The window "main" as the shell creates it.
struct WindowConfig {
  std::string label;
  std::string title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool centered;
  // The folder where the web view keeps everything it stores (its caches, its web storage and
  // its site data), so nothing of the window lives outside the application's own folder.
  std::filesystem::path web_data_dir;
};

// The menu-bar icon. What the icon does is the application's; the shell only draws it and
// reports its events.
struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
};
enum class MouseButton { left, right, middle };
enum class TrayEventKind { click, double_click, enter, move, leave };
struct TrayEvent {
  TrayEventKind kind;
  MouseButton button;
  bool released;  // for clicks: the button went up (false: it went down)
};
struct TrayIcon {
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::optional<std::filesystem::path> image;
  bool image_is_template = false;
  std::function<void(const TrayEvent&)> on_event;
  std::function<void(const std::string& item_id)> on_menu;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The handlers, installed while the application is built and before the shell runs.
  // A close request of the window: answer false to refuse it.
  virtual void on_close_requested(std::function<bool()> handler) = 0;
  // URLs of the application's scheme opened through the system.
  virtual void on_open_url(std::function<void(const std::string& url)> handler) = 0;
  virtual void on_command(CommandHandler handler) = 0;
  // The final exit event, before the process ends.
  virtual void on_exit(std::function<void()> handler) = 0;

  // Creates the window "main", shown; before run().
  virtual util::Status create_window(const WindowConfig& window) = 0;

  // Requests on the window "main".
  virtual util::Status show_window() = 0;
  virtual util::Status hide_window() = 0;
  virtual util::Status unminimize_window() = 0;
  virtual util::Status focus_window() = 0;
  virtual util::Result<bool> is_window_visible() = 0;

  // A named event to the page, with its JSON payload. Events emitted before the page has set its
  // listeners (while it loads) wait for it, a bounded number of them, and come in the order they
  // were emitted once it has.
  virtual util::Status emit(std::string_view event, const util::Json& payload) = 0;

  // Delivers a URL of the application's scheme to the open-URL handler on the main loop; this is
  // how links given to a launch arrive. URLs that come before the handler is set (or before the
  // loop runs) are kept and delivered, in the order they came, once it is.
  virtual void open_url(const std::string& url) = 0;

  // Puts the icon in the menu bar (its handlers run on the main loop). Fails, making no icon, on a
  // display where no tray can show one.
  virtual util::Status add_tray_icon(TrayIcon icon) = 0;
  // Whether something on the desktop shows the icon now: a hidden window can come back through
  // it. Without a tray host the icon exists but nobody shows it.
  virtual bool tray_icon_shown() = 0;
  // Whether the file can be read and decoded as an image the icon can show.
  virtual bool can_decode_image(const std::filesystem::path& path) = 0;

  // Runs the main loop until exit() (called by the shell itself for its own quit items too).
  virtual int run() = 0;
  // Takes the window and the icon off the screen at once, then ends the main loop through the
  // exit handler.
  virtual void exit() = 0;
  // Starts the executable anew and ends this process without the exit handler.
  virtual void restart() = 0;

  // The folder of the application's own resources (icons).
  virtual std::filesystem::path resource_dir() = 0;
};

}  // namespace platform
