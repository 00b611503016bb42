#include "app/lifecycle.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/action_sending.h"
#include "app/command_queue.h"
#include "app/config.h"
#include "app/conversations_feed.h"
#include "app/deep_links.h"
#include "app/state.h"
#include "app/tray.h"
#include "app/whatsapp.h"
#include "bridge/registration.h"
#include "platform/heap.h"
#include "platform/single_instance.h"
#include "store/connections.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace app {

namespace {
constexpr const char* kLog = "app";

void reconnect_whatsapp(Application& application) {
  std::error_code ec;
  if (!std::filesystem::exists(paths::zomet_home() / "whatsapp" / "auth" / "creds.json", ec))
    return;
  if (auto* state = application.state<AppState>()) {
    if (auto db = state->db.lock())
      (void)local_state::ensure_declared(**db, "whatsapp", "local", "WhatsApp");
  }
  auto* whatsapp = application.state<WhatsAppState>();
  if (!whatsapp) return;
  if (auto client = whatsapp_client(*whatsapp))
    util::log::info(kLog, "WhatsApp auto-reconnected (auth present)");
  else
    util::log::warn(kLog, "WhatsApp auto-reconnect skipped: {}", client.error());
}

template <class Client>
void kill_client(ClientSlot<Client>* slot) {
  if (!slot) return;
  auto client = slot->client.lock();
  if (!client) return;  // poisoned: this client is left alone
  if (**client) (**client)->kill();
}

std::string working_folder() {
  std::error_code ec;
  return util::files::path_text(std::filesystem::current_path(ec));
}
}  // namespace

util::Status setup(Application& application, const SetupOptions& options) {
  platform::keep_large_blocks_in_heap();
  (void)local_state::ensure_data_dir();
  auto db = local_state::init(application.store_openings());
  if (!db) return util::fail("Failed to initialize database: " + db.error());
  // Before any worker or command can send, the sends an ended run left under way are settled.
  if (auto recovered = recover_sends(*db); !recovered)
    util::log::warn(kLog, "sends of an ended run not checked: {}", recovered.error());
  application.manage(std::make_shared<AppState>(application.store_openings(), std::move(*db)));
  application.manage(std::make_shared<SidecarState>(application));
  application.manage(std::make_shared<WhatsAppState>(application));
  application.manage(std::make_shared<ConversationsFeed>(application.store_openings()));
  reconnect_whatsapp(application);
  if (auto tray = tray::init(application); !tray)
    util::log::error(kLog, "Tray init failed: {}", tray.error());
  application.shell().on_open_url(
      [&application](const std::string& url) { handle_deep_link(application, url); });
  start_file_watcher(application, options.watcher);
  // The worker threads: approved actions, notifications, periodic synchronisation.

  start_approved_actions(application, options.actions);

  start_notification_poller(application, options.notifications);

  start_periodic_sync(application, options.sync);

  const std::string extension_id = native_messaging::registered_extension_id();
  auto registered = native_messaging::install_manifest(extension_id);
  if (registered) {
    util::log::info(kLog, "Native messaging host registered for {}", extension_id);
  } else {
    util::log::warn(kLog, "NM host registration failed: {}", registered.error());
  }
  return {};
}

void exit_step(Application& application) {
  kill_client(application.state<SidecarState>());
  kill_client(application.state<WhatsAppState>());
}

void bring_window_forward(platform::Shell& shell) {
  (void)shell.show_window();
  (void)shell.unminimize_window();
  (void)shell.focus_window();
}

std::vector<std::string> deep_links(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A scheme is matched in any letter case.
    constexpr std::string_view kScheme = "zomet:";
    bool link = arg.size() > kScheme.size() &&
                std::equal(kScheme.begin(), kScheme.end(), arg.begin(), [](char a, char b) {
                  return a == std::tolower(static_cast<unsigned char>(b));
                });
    // Bytes that are not UTF-8 (an argument is any byte string) become U+FFFD here, so no
    // link reaches the store or the page with them.
    if (link) links.push_back(util::text::replace_invalid_utf8(arg));
  }
  return links;
}

void deliver_deep_links(platform::Shell& shell, const std::vector<std::string>& args) {
  for (const std::string& link : deep_links(args)) shell.open_url(link);
}

int run_application(platform::Shell& shell, const std::vector<std::string>& args,
                    std::vector<Command> commands) {
  // The instance is claimed first and released last, after the application's commands and
  // background work have ended: until this process ends, no second instance starts on the folder.
  // The folder is made first, so that the key is its identity from the first launch on; the
  // instance also holds a lock inside it, which no instance started with other single-instance
  // folders can take beside it. A folder that another user could have written, or can write, is
  // not used at all.
  if (auto private_folder = util::files::make_zomet_folder_private(); !private_folder) {
    std::fprintf(stderr, "%s\n", private_folder.error().c_str());
    return 1;
  }
  auto instance = platform::SingleInstance::claim(
      platform::SingleInstance::folder_key(paths::zomet_home()), {args, working_folder()},
      [&shell](platform::SecondLaunch launch) {
        bring_window_forward(shell);
        deliver_deep_links(shell, launch.args);
      },
      paths::zomet_home());
  if (!instance) {
    // An instance runs but did not take the launch, or none can be kept from starting beside
    // this one: a second one would run every background loop twice on the same folder.
    std::fprintf(stderr, "%s\n", instance.error().c_str());
    return 1;
  }
  if ((*instance)->handed_over()) return 0;
  // This launch's own links come before any launch handed over meanwhile; the shell keeps them
  // until its link handler is set and its loop runs.
  deliver_deep_links(shell, args);

  Application application(shell);
  Dispatcher dispatcher(std::move(commands));
  CommandQueue queue(application, dispatcher);
  shell.on_command([&queue](platform::CommandCall call, std::function<void(CommandAnswer)> answer) {
    queue.submit(std::move(call), std::move(answer));
  });
  // Closing hides the window while a tray shows the icon to bring it back; with none, closing
  // quits, as it does for any window application.
  shell.on_close_requested([&shell] {
    if (!shell.tray_icon_shown()) {
      util::log::info(kLog, "Window closed with no tray icon shown: quitting");
      return true;
    }
    (void)shell.hide_window();
    return false;
  });
  shell.on_exit([&application, &instance] {
    (*instance)->begin_ending();
    exit_step(application);
  });

  AppConfig config = build_config_or_stop();
  config.window.web_data_dir = paths::zomet_home() / "webkit";
  if (auto window = shell.create_window(config.window); !window) {
    std::fprintf(stderr, "Building the application failed: %s\n", window.error().c_str());
    return 1;
  }
  if (auto ready = setup(application); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    return 1;
  }
  const int status = shell.run();
  // The window is off the screen by now; the process ends when the work in flight has, since a
  // send cut off halfway may leave a message half sent.
  if (auto busy = application.busy(); !busy.empty()) {
    std::string list;
    for (const std::string& what : busy) list += (list.empty() ? "" : ", ") + what;
    util::log::info(kLog, "Quitting once this work ends: {}", list);
  }
  return status;
}

}  // namespace app
