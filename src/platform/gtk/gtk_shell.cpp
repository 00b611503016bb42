#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/gtk/main_loop.h"
#include "platform/gtk/x_display.h"
#include "platform/page_rules.h"
#include "platform/process.h"
#include "platform/system_folders.h"
#include "util/files.h"
#include "util/log.h"

namespace platform {

namespace {

constexpr const char* kLog = "gtk_shell";
// The name under which the page reaches the bridge: window.webkit.messageHandlers.zomet.
constexpr const char* kHandlerName = "zomet";
// How long after start a missing tray host is worth a log line.
constexpr guint kTrayHostWait = 5;
// Events emitted before the page listens wait for it, up to this many and this many bytes of
// payload; past either bound the oldest go first. A start holds a few (a launch's link, the first
// conversations document); the bounds only matter for a page that never listens.
constexpr size_t kHeldEventsMax = 64;
constexpr size_t kHeldBytesMax = 32 * 1024 * 1024;

const unsigned char kWindowIcon[] = {
#include "platform/gtk/window_icon.inc"
};

class GtkShell : public Shell {
 public:
  GtkShell(std::vector<std::string> args, std::span<const Asset> assets)
      : args_(std::move(args)), assets_(assets), main_thread_(std::this_thread::get_id()) {
    // SIGTERM and SIGINT end the application as its Quit does, through the exit handler, once
    // the loop runs.
    for (int signal_number : {SIGTERM, SIGINT})
      g_unix_signal_add(
          signal_number,
          [](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->exit();
            return G_SOURCE_CONTINUE;
          },
          this);
  }

  void on_close_requested(std::function<bool()> handler) override {
    close_handler_ = std::move(handler);
  }
  void on_open_url(std::function<void(const std::string&)> handler) override {
    url_handler_ = std::move(handler);
  }
  void on_command(CommandHandler handler) override { command_handler_ = std::move(handler); }
  void on_exit(std::function<void()> handler) override { exit_handler_ = std::move(handler); }

  util::Status create_window(const WindowConfig& config) override;

  util::Status show_window() override {
    return on_window([](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
  }
  util::Status hide_window() override {
    return on_window([](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); });
  }
  util::Status unminimize_window() override {
    return on_window([](GtkWindow* window) { gtk_window_deiconify(window); });
  }
  util::Status focus_window() override {
    return on_window([](GtkWindow* window) { gtk_window_present(window); });
  }
  util::Result<bool> is_window_visible() override;

  util::Status emit(std::string_view event, const util::Json& payload) override;
  // Every URL goes through the list of waiting ones, so none overtakes another; they are
  // delivered once the handler is set and the loop runs.
  void open_url(const std::string& url) override {
    post_to_main_loop([this, url] {
      waiting_urls_.push_back(url);
      deliver_waiting_urls();
    });
  }
  util::Status add_tray_icon(TrayIcon icon) override;
  bool tray_icon_shown() override { return tray_shown_; }
  bool can_decode_image(const std::filesystem::path& path) override;

  int run() override;
  void exit() override;
  void restart() override;
  std::filesystem::path resource_dir() override;

 private:
  util::Status on_window(std::function<void(GtkWindow*)> request);
  // On the main loop: hands the waiting URLs to the handler, in order, once both are ready.
  void deliver_waiting_urls();
  void serve_asset(WebKitURISchemeRequest* request);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  void answer_shell_request(const util::Json& message, WebKitScriptMessageReply* reply,
                            JSCContext* context);
  // On the main loop: an event reaches the page when it listens, else waits for it. `payload`
  // is JSON text.
  void deliver_or_hold(std::string event, std::string payload);
  // On the main loop: the page has set its listeners. Answers what waited, in order, as a JSON
  // array of {"name", "payload"}; later events go to the page as they come.
  std::string page_listens();
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  std::vector<std::string> args_;
  std::span<const Asset> assets_;
  std::thread::id main_thread_;
  std::function<bool()> close_handler_;
  std::function<void(const std::string&)> url_handler_;
  // Touched on the main thread only.
  std::vector<std::string> waiting_urls_;
  bool loop_running_ = false;
  bool exiting_ = false;
  CommandHandler command_handler_;
  std::function<void()> exit_handler_;
  GtkWindow* window_ = nullptr;
  std::atomic<bool> window_created_{false};
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> visible_{false};
  // Touched on the main thread only: whether the page's current document has said it listens,
  // and the events that came before it did (name and payload text), oldest first.
  bool page_listens_ = false;
  struct HeldEvent {
    std::string name;
    std::string payload;
  };
  std::deque<HeldEvent> held_events_;
  size_t held_bytes_ = 0;
  TrayIcon tray_;
  GtkStatusIcon* status_icon_ = nullptr;
  // Whether a tray host has embedded the status icon; it follows the icon's "embedded" property.
  std::atomic<bool> tray_shown_{false};
};

util::Status GtkShell::on_window(std::function<void(GtkWindow*)> request) {
  post_to_main_loop([this, request = std::move(request)] {
    if (!window_) return;
    request(window_);
    visible_ = gtk_widget_get_visible(GTK_WIDGET(window_));
  });
  return {};
}

void GtkShell::deliver_waiting_urls() {
  if (!loop_running_ || !url_handler_) return;
  std::vector<std::string> urls;
  urls.swap(waiting_urls_);
  for (const std::string& url : urls) url_handler_(url);
}

util::Result<bool> GtkShell::is_window_visible() {
  if (!window_created_) return util::fail("The window does not exist");
  if (std::this_thread::get_id() == main_thread_)
    return gtk_widget_get_visible(GTK_WIDGET(window_));
  return visible_.load();
}

// An answer to the page: {"ok":true,"value":…} or {"ok":false,"error":"…"}, as a value of the
// page's own script context.
std::string envelope(const CommandAnswer& answer) {
  return answer.ok ? R"({"ok":true,"value":)" + answer.json + "}"
                   : R"({"ok":false,"error":)" + answer.json + "}";
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const CommandAnswer& answer) {
  std::string text = envelope(answer);
  JSCValue* value = jsc_value_new_from_json(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

void GtkShell::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  // Only the application's own page may call: frames can hold nothing else, since every
  // navigation away from its origin is refused.
  const char* page = webkit_web_view_get_uri(view_);
  if (!page || !is_own_page(page)) {
    send_reply(reply, context,
               {false, util::dump_compact(util::Json("Not allowed from this page"))});
    return;
  }
  char* json = jsc_value_to_json(message, 0);
  if (!json) {
    send_reply(reply, context, {false, util::dump_compact(util::Json("Malformed call"))});
    return;
  }
  auto parsed = util::parse_json_or_error(json);
  g_free(json);
  if (!parsed) {
    send_reply(reply, context,
               {false, util::dump_compact(util::Json("Invalid JSON: " + parsed.error()))});
    return;
  }
  if (!parsed->is_object()) {
    send_reply(reply, context, {false, util::dump_compact(util::Json("Malformed call"))});
    return;
  }
  if (parsed->contains("shell")) {
    answer_shell_request(*parsed, reply, context);
    return;
  }
  const std::string* name = util::string_member(*parsed, "cmd");
  util::Json args = parsed->value("args", util::Json::object());
  if (!name || !(args.is_object() || args.is_null())) {
    send_reply(reply, context, {false, util::dump_compact(util::Json("Malformed call"))});
    return;
  }
  if (!command_handler_) {
    send_reply(reply, context,
               {false, util::dump_compact(util::Json("No command handler is installed"))});
    return;
  }
  if (args.is_null()) args = util::Json::object();
  command_handler_({*name, args}, [reply, context, name = *name](CommandAnswer answer) {
    post_to_main_loop([reply, context, name, answer = std::move(answer)] {
      util::log::debug(kLog, "page call {} answered {}", name, answer.ok ? "ok" : "an error");
      send_reply(reply, context, answer);
    });
  });
}

// The shell's own operations the page is granted: opening a URL of a granted scheme with its
// default application, writing text to the clipboard, and saying that its event listeners are
// set. Reading the clipboard is not offered.
void GtkShell::answer_shell_request(const util::Json& message, WebKitScriptMessageReply* reply,
                                    JSCContext* context) {
  auto refuse = [&](const std::string& text) {
    util::log::warn(kLog, "refused page request: {}", text);
    send_reply(reply, context, {false, util::dump_compact(util::Json(text))});
  };
  const std::string* op = util::string_member(message, "shell");
  if (op && *op == "open_url") {
    const std::string* url = util::string_member(message, "url");
    if (!url || !may_open_url(*url)) return refuse("Not allowed to open " + (url ? *url : ""));
    if (auto started = start_detached(open_with_default_app(*url)); !started)
      return refuse(started.error());
    send_reply(reply, context, {true, "null"});
    return;
  }
  if (op && *op == "listening") {
    send_reply(reply, context, {true, page_listens()});
    return;
  }
  if (op && *op == "write_clipboard") {
    const std::string* text = util::string_member(message, "text");
    if (!text) return refuse("No text to write");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(),
                           static_cast<gint>(text->size()));
    send_reply(reply, context, {true, "null"});
    return;
  }
  refuse("Unknown shell request");
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = is_own_page(uri) && path ? find_asset(assets_, path) : nullptr;
  auto content =
      asset ? decompress(*asset) : util::Result<std::string>(util::fail("Not found: " + uri));
  if (!content) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, content.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(*content));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "zomet-bytes", bytes,
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_own_page(uri)) {
      util::log::warn(kLog, "refused navigation to {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

util::Status GtkShell::create_window(const WindowConfig& config) {
  // The web view's caches, web storage and site data go under the folder the application names,
  // not the toolkit's defaults in the user's cache and data folders; the view keeps its context.
  const std::string data_dir = config.web_data_dir.string();
  const std::string cache_dir = (config.web_data_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkShell*>(self)->serve_asset(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->receive(message, reply);
                     return TRUE;
                   }),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              nullptr))
    return util::fail("Cannot register the page's message handler");

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // The page writes to the clipboard only through the shell; it never reads it.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // A document that begins to load (a reload of the page, say) has set no listeners yet, and the
  // one it replaces goes with whatever reaches it now: the events wait for the new one to listen,
  // as they waited for the first.
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (event != WEBKIT_LOAD_STARTED || !shell->page_listens_) return;
                     shell->page_listens_ = false;
                     util::log::info(kLog, "The page loads again: events wait until it listens");
                   }),
                   this);
  g_signal_connect(
      view_, "permission-request",
      G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
        webkit_permission_request_deny(request);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIcon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                             32 * 4, nullptr, nullptr);
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     bool closes = !shell->close_handler_ || shell->close_handler_();
                     shell->visible_ = gtk_widget_get_visible(GTK_WIDGET(shell->window_));
                     if (closes) shell->exit();
                     return TRUE;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, std::string(kPageUrl).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  visible_ = true;
  window_created_ = true;
  return {};
}

util::Status GtkShell::emit(std::string_view event, const util::Json& payload) {
  post_to_main_loop(
      [this, name = std::string(event), payload = util::dump_compact(payload)]() mutable {
        deliver_or_hold(std::move(name), std::move(payload));
      });
  return {};
}

void GtkShell::deliver_or_hold(std::string event, std::string payload) {
  if (page_listens_) {
    // Events reach the page as calls of its one function window.__zometEvent(name, payload).
    if (!view_) return;
    const std::string script = "window.__zometEvent && window.__zometEvent(" +
                               util::dump_compact(util::Json(event)) + "," + payload + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return;
  }
  while (!held_events_.empty() &&
         (held_events_.size() >= kHeldEventsMax || held_bytes_ + payload.size() > kHeldBytesMax)) {
    util::log::warn(kLog, "event {} dropped: the page has not listened yet and {} events wait",
                    held_events_.front().name, held_events_.size());
    held_bytes_ -= held_events_.front().payload.size();
    held_events_.pop_front();
  }
  util::log::debug(kLog, "event {} held until the page listens", event);
  held_bytes_ += payload.size();
  held_events_.push_back({std::move(event), std::move(payload)});
}

std::string GtkShell::page_listens() {
  page_listens_ = true;
  util::log::info(kLog, "The page listens: {} events that came before are delivered",
                  held_events_.size());
  std::string held = "[";
  for (const HeldEvent& event : held_events_) {
    if (held.size() > 1) held += ",";
    held += R"({"name":)" + util::dump_compact(util::Json(event.name)) + R"(,"payload":)" +
            event.payload + "}";
  }
  held += "]";
  held_events_.clear();
  held_bytes_ = 0;
  return held;
}

// GTK's status icon is the one facility that reports a left click on the icon (an application
// indicator opens its menu instead); it is deprecated but present throughout GTK 3.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
util::Status GtkShell::add_tray_icon(TrayIcon icon) {
  // A status icon is shown only by a tray that embeds it in an X display (the freedesktop system
  // tray); any other display (Wayland) has nothing that can show it, so none is made.
  if (!default_display_is_x())
    return util::fail(
        "no tray can show an icon on this display (it is not an X display): "
        "closing the window quits");
  tray_ = std::move(icon);
  status_icon_ = tray_.image ? gtk_status_icon_new_from_file(tray_.image->c_str())
                             : gtk_status_icon_new_from_icon_name("application-x-executable");
  if (!status_icon_) return util::fail("Cannot create the status icon");
  gtk_status_icon_set_tooltip_text(status_icon_, tray_.tooltip.c_str());
  gtk_status_icon_set_title(status_icon_, tray_.tooltip.c_str());
  g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (shell->tray_.on_event)
                       shell->tray_.on_event({TrayEventKind::click, MouseButton::left, true});
                   }),
                   this);
  g_signal_connect(
      status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        if (shell->tray_.on_event)
          shell->tray_.on_event({TrayEventKind::click, MouseButton::right, true});
        GtkWidget* menu = gtk_menu_new();
        for (const TrayMenuItem& item : shell->tray_.menu) {
          GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new()
                                             : gtk_menu_item_new_with_label(item.text.c_str());
          if (!item.id.empty()) {
            g_object_set_data_full(G_OBJECT(entry), "zomet-item", g_strdup(item.id.c_str()),
                                   g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                               auto* s = static_cast<GtkShell*>(self);
                               const char* id = static_cast<const char*>(
                                   g_object_get_data(G_OBJECT(chosen), "zomet-item"));
                               if (s->tray_.on_menu && id) s->tray_.on_menu(id);
                             }),
                             shell);
          }
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                           // Destroyed once the chosen item's handler has run.
                           g_idle_add(
                               [](gpointer w) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(w));
                                 return G_SOURCE_REMOVE;
                               },
                               m);
                         }),
                         nullptr);
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
      }),
      this);
  // A tray host takes the icon by embedding it (the freedesktop system tray); with no host the
  // icon is never embedded, or stops being embedded when the host goes away.
  g_signal_connect(
      status_icon_, "notify::embedded", G_CALLBACK(+[](GObject* icon, GParamSpec*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // A quit takes the icon off the tray itself; that is no news of the tray.
        if (shell->exiting_) return;
        const bool embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
        shell->tray_shown_ = embedded;
        if (embedded)
          util::log::info(kLog, "Tray icon shown by a tray host: closing the window hides it");
        else
          util::log::info(kLog, "Tray icon not shown by any tray host: closing the window quits");
      }),
      this);
  gtk_status_icon_set_visible(status_icon_, TRUE);
  tray_shown_ = gtk_status_icon_is_embedded(status_icon_);
  g_timeout_add_seconds(
      kTrayHostWait,
      [](gpointer self) -> gboolean {
        if (!static_cast<GtkShell*>(self)->tray_shown_)
          util::log::info(kLog, "No tray host took the icon within {} s: closing the window quits",
                          kTrayHostWait);
        return G_SOURCE_REMOVE;
      },
      this);
  return {};
}
G_GNUC_END_IGNORE_DEPRECATIONS

bool GtkShell::can_decode_image(const std::filesystem::path& path) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (error) g_error_free(error);
  if (!image) return false;
  g_object_unref(image);
  return true;
}

int GtkShell::run() {
  loop_running_ = true;
  post_to_main_loop([this] { deliver_waiting_urls(); });
  gtk_main();
  return 0;
}

void GtkShell::exit() {
  post_to_main_loop([this] {
    if (exiting_) return;  // a second request (a signal during Quit, say) ends nothing more
    exiting_ = true;
    // Off the screen before anything else: the process may go on for a while after the loop,
    // until the work in flight has ended.
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
    visible_ = false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_display_flush(gdk_display_get_default());
    if (exit_handler_) exit_handler_();
    // Work queued before the exit (a launch's link that was taken) is done before the loop ends.
    post_to_main_loop([] { gtk_main_quit(); });
  });
}

void GtkShell::restart() {
  post_to_main_loop([this] {
    // The same process image starts anew; every descriptor of ours is close-on-exec, so the
    // single-instance socket is free for the new start.
    auto self = current_executable();
    std::vector<char*> argv;
    for (std::string& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (self) ::execv(self->c_str(), argv.data());
    util::log::error(kLog, "restart failed: {}", util::files::os_error_text(errno));
  });
}

std::filesystem::path GtkShell::resource_dir() {
  // An installed build keeps its resources in share/zomet beside its bin folder.
  auto self = current_executable();
  if (!self) return {};
  std::error_code ec;
  std::filesystem::path folder = self->parent_path().parent_path() / "share" / "zomet";
  return std::filesystem::is_directory(folder, ec) ? folder : std::filesystem::path();
}

}  // namespace

util::Result<std::unique_ptr<Shell>> make_gtk_shell(std::vector<std::string> args,
                                                    std::span<const Asset> assets) {
  if (!gtk_init_check(nullptr, nullptr)) return util::fail("Cannot open the display");
  return std::unique_ptr<Shell>(new GtkShell(std::move(args), assets));
}

}  // namespace platform
