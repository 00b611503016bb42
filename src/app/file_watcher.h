// The file watcher: other processes announce new data by touching files in the Zomet folder's
// "events" and "requests" folders, and the Messages application writes into the user's Messages
// folder. After a quiet period following the last change (or at the latest a bounded wait after
// the first, under steady traffic), one pass handles declare requests,
// refreshes Messages (when its database changed since the last refresh that succeeded) and
// re-reads the store for the interface, each at most once. A failed Messages refresh, and one
// that left chats behind, are tried again one quiet period later; a Messages folder missing at
// start is watched once it appears.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "app/application.h"
#include "platform/dir_watch.h"

namespace app {

struct WatcherOptions {
  // How long no change may arrive before a pass begins.
  std::chrono::milliseconds quiet{2500};
  // The longest changes may postpone a pass, counted from the first change it collects: changes
  // that keep arriving less than a quiet period apart still get a pass this often.
  std::chrono::milliseconds longest_wait{10000};
  // Whether a change in the Messages folder refreshes Messages only when the database changed
  // since the last refresh. Off, every change refreshes, the application's own reads included,
  // so each refresh schedules the next: only a measurement of what the check saves turns it off.
  bool messages_only_when_changed = true;
  // Runs on the watcher's thread after each Messages refresh has read the database, before the
  // watcher notes how far that read went: a test commits there what the refresh did not see.
  std::function<void()> after_messages_read;
  // Makes each folder's watcher; a test puts a failing one here.
  std::function<util::Result<std::unique_ptr<platform::DirectoryWatch>>()> create_watch =
      &platform::DirectoryWatch::create;
};

// How a read of Messages outside the watcher (a Messages command) that left chats behind hands
// the rest to the watcher, which then reads on as after a refresh of its own that stopped short:
// one quiet period later, whatever the database's version says, and again while behind.
// start_file_watcher registers the application's one.
class MessagesReadOn {
 public:
  // Asks the watcher to read on; one made while no watcher listens waits for the next to listen.
  void request();

  // The watcher's side: `wake` runs for each request from now on, at once for one made before,
  // until stop_listening.
  void listen(std::function<void()> wake);
  void stop_listening();

 private:
  std::mutex mutex_;
  std::function<void()> wake_;
  bool requested_ = false;
};

// Starts the watcher on a background thread of the application and returns at once. The thread
// arms the watches, handles the declare requests left while the application was not running,
// then runs a pass after each burst of changes until the application ends.
void start_file_watcher(Application& application, WatcherOptions options = {});

}  // namespace app
