// A shell without a window: records the window requests and events it is given, keeps the window
// visibility they imply, and runs its main loop until exit. Used by tests and the HTTP test shell.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/shell.h"

namespace platform {

struct RecordedEvent {
  std::string name;
  util::Json payload;
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(std::filesystem::path resource_dir = {});

  void on_close_requested(std::function<bool()> handler) override;
  void on_open_url(std::function<void(const std::string&)> handler) override;
  void on_command(CommandHandler handler) override;
  void on_exit(std::function<void()> handler) override;

  util::Status create_window(const WindowConfig& window) override;
  util::Status show_window() override;
  util::Status hide_window() override;
  util::Status unminimize_window() override;
  util::Status focus_window() override;
  util::Result<bool> is_window_visible() override;
  util::Status emit(std::string_view event, const util::Json& payload) override;
  // Delivers on the calling thread; URLs that come before the handler is set wait for it.
  void open_url(const std::string& url) override;
  util::Status add_tray_icon(TrayIcon icon) override;
  // The headless icon counts as shown once it is added.
  bool tray_icon_shown() override { return tray_icon().has_value(); }
  // Reads the file's PNG signature and header chunk: this shell has no image decoder.
  bool can_decode_image(const std::filesystem::path& path) override;

  int run() override;
  void exit() override;
  void restart() override;
  std::filesystem::path resource_dir() override { return resource_dir_; }

  // What a window system would deliver: a close request (true when the window closed), a command
  // call from the page, an event of the menu-bar icon, a chosen item of its menu.
  bool request_close();
  void call(CommandCall call, std::function<void(CommandAnswer)> answer);
  void tray_event(const TrayEvent& event);
  void tray_menu(const std::string& item_id);

  // The window created, and the icon put in the menu bar, when they were.
  std::optional<WindowConfig> window() const;
  std::optional<TrayIcon> tray_icon() const;

  // What was asked of the shell, in order ("show", "hide", "unminimize", "focus").
  std::vector<std::string> window_requests() const;
  // The events emitted after `from` (an index into the list of all events), waiting up to
  // `timeout` for at least one.
  std::vector<RecordedEvent> events_after(size_t from, std::chrono::milliseconds timeout) const;
  size_t event_count() const;

 private:
  void deliver_waiting_urls();

  std::filesystem::path resource_dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::function<bool()> close_handler_;
  std::function<void(const std::string&)> url_handler_;
  std::deque<std::string> waiting_urls_;
  bool delivering_ = false;
  CommandHandler command_handler_;
  std::function<void()> exit_handler_;
  std::optional<WindowConfig> window_;
  std::optional<TrayIcon> tray_icon_;
  std::vector<std::string> window_requests_;
  std::vector<RecordedEvent> events_;
  bool visible_ = true;
  bool exiting_ = false;
};

}  // namespace platform
