/*
 * Plays the part of a window system in memory: requests and emitted events are appended to lists
 * that a caller reads back later. One mutex guards the changing state, and installed handlers are
 * copied out under it but called after it is released, so a handler may call back into the shell.
 * A condition variable tells run() that the exit flag is set and events_after() that an event has
 * come. URLs pass through a queue, which holds them until a handler is installed.
 */
#include "platform/headless_shell.h"

#include <algorithm>
#include <fstream>

namespace platform {

HeadlessShell::HeadlessShell(std::filesystem::path resource_dir)
    : resource_dir_(std::move(resource_dir)) {}

void HeadlessShell::on_close_requested(std::function<bool()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_handler_ = std::move(handler);
}

void HeadlessShell::on_open_url(std::function<void(const std::string&)> handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_handler_ = std::move(handler);
  }
  // Called after the block above has released the mutex, because the delivery locks it again; URLs
  // queued before the handler came go out now.
  deliver_waiting_urls();
}

void HeadlessShell::deliver_waiting_urls() {
  // One deliverer at a time takes the waiting URLs in order; a URL that comes meanwhile joins
  // the list and is delivered by the same one.
  std::unique_lock<std::mutex> lock(mutex_);
  // Also met when a handler itself calls open_url: the nested call returns here, and the outer
  // loop delivers the new URL once the handler is back.
  if (delivering_) return;
  delivering_ = true;
  while (url_handler_ && !waiting_urls_.empty()) {
    // Taken off the queue before the handler runs, so a URL whose handler throws is not offered a
    // second time.
    std::string url = std::move(waiting_urls_.front());
    waiting_urls_.pop_front();
    // Copied anew for each URL: a handler replaced during a delivery takes effect from the next
    // one, and the running one is not destroyed in the middle of its call.
    auto handler = url_handler_;
    lock.unlock();
    try {
      handler(url);
    } catch (...) {
      lock.lock();
      delivering_ = false;  // the next URL finds a deliverer again
      throw;
    }
    lock.lock();
  }
  // Cleared under the same hold of the lock that ended the loop, so a URL pushed afterwards finds
  // no deliverer at work and starts its own.
  delivering_ = false;
}

void HeadlessShell::on_command(CommandHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_handler_ = std::move(handler);
}

void HeadlessShell::on_exit(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  exit_handler_ = std::move(handler);
}

namespace {
// Locks the mutex itself, so a caller must have released it first: show_window and hide_window set
// the visibility in a block of their own for this reason.
util::Status record(std::mutex& mutex, std::condition_variable& changed,
                    std::vector<std::string>& requests, const char* request) {
  std::lock_guard<std::mutex> lock(mutex);
  requests.emplace_back(request);
  changed.notify_all();
  return {};
}
}  // namespace

util::Status HeadlessShell::create_window(const WindowConfig& window) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = window;
  visible_ = true;
  return {};
}

std::optional<WindowConfig> HeadlessShell::window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

util::Status HeadlessShell::add_tray_icon(TrayIcon icon) {
  std::lock_guard<std::mutex> lock(mutex_);
  tray_icon_ = std::move(icon);
  return {};
}

std::optional<TrayIcon> HeadlessShell::tray_icon() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tray_icon_;
}

// With no icon, or an icon without a handler, the event is dropped; it does not wait as a URL
// does.
void HeadlessShell::tray_event(const TrayEvent& event) {
  std::function<void(const TrayEvent&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tray_icon_) handler = tray_icon_->on_event;
  }
  if (handler) handler(event);
}

void HeadlessShell::tray_menu(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tray_icon_) handler = tray_icon_->on_menu;
  }
  if (handler) handler(item_id);
}

bool HeadlessShell::can_decode_image(const std::filesystem::path& path) {
  // The PNG signature followed by the length and name of the IHDR chunk.
  static constexpr unsigned char kHead[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                            0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  std::ifstream in(path, std::ios::binary);
  char head[sizeof kHead];
  // A file that cannot be opened or holds fewer than 16 bytes ends here.
  if (!in.read(head, sizeof head)) return false;
  // Where char is signed, the first byte 0x89 is read as -119; the cast turns it back into 137
  // before the comparison.
  return std::equal(std::begin(kHead), std::end(kHead), head,
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

util::Status HeadlessShell::show_window() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    visible_ = true;
  }
  return record(mutex_, changed_, window_requests_, "show");
}

util::Status HeadlessShell::hide_window() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    visible_ = false;
  }
  return record(mutex_, changed_, window_requests_, "hide");
}

util::Status HeadlessShell::unminimize_window() {
  return record(mutex_, changed_, window_requests_, "unminimize");
}

util::Status HeadlessShell::focus_window() {
  return record(mutex_, changed_, window_requests_, "focus");
}

util::Result<bool> HeadlessShell::is_window_visible() {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}

util::Status HeadlessShell::emit(std::string_view event, const util::Json& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({std::string(event), payload});
  changed_.notify_all();
  return {};
}

int HeadlessShell::run() {
  std::function<void()> exit_handler;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested before any waiting, so an exit() that came before run() is not lost;
    // nothing clears it, so a later run() returns at once.
    changed_.wait(lock, [&] { return exiting_; });
    exit_handler = exit_handler_;
  }
  if (exit_handler) exit_handler();
  return 0;
}

void HeadlessShell::exit() {
  std::lock_guard<std::mutex> lock(mutex_);
  exiting_ = true;
  changed_.notify_all();
}

void HeadlessShell::restart() {
  // Nothing to start anew here: the loop ends without the exit handler, as a restart ends the
  // process.
  std::lock_guard<std::mutex> lock(mutex_);
  // Dropped under the same lock that sets the flag, so run() cannot wake in between and still copy
  // the handler.
  exit_handler_ = nullptr;
  exiting_ = true;
  changed_.notify_all();
}

// Without a handler the window closes; a handler answering false keeps it visible. Closing adds no
// "hide" to the recorded requests.
bool HeadlessShell::request_close() {
  std::function<bool()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = close_handler_;
  }
  bool closes = handler ? handler() : true;
  if (closes) {
    std::lock_guard<std::mutex> lock(mutex_);
    visible_ = false;
  }
  return closes;
}

void HeadlessShell::open_url(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_urls_.push_back(url);
  }
  deliver_waiting_urls();
}

void HeadlessShell::call(CommandCall call, std::function<void(CommandAnswer)> answer) {
  CommandHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = command_handler_;
  }
  if (!handler) {
    // Dumped through Json so the answer is a quoted JSON string.
    answer({false, util::dump_compact(util::Json("No command handler is installed"))});
    return;
  }
  handler(std::move(call), std::move(answer));
}

std::vector<std::string> HeadlessShell::window_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_requests_;
}

std::vector<RecordedEvent> HeadlessShell::events_after(size_t from,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // With five events recorded, `from` 2 returns the last three at once, while `from` 5 waits for a
  // sixth and gives an empty list on time-out.
  changed_.wait_for(lock, timeout, [&] { return events_.size() > from; });
  if (events_.size() <= from) return {};
  return std::vector<RecordedEvent>(events_.begin() + static_cast<long>(from), events_.end());
}

size_t HeadlessShell::event_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

}  // namespace platform
