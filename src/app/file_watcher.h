// The file watcher: other processes announce new data by touching files in the Zomet folder's
// "events" and "requests" folders, and the Messages application writes into the user's Messages
// folder. After a quiet period following the last change, one pass handles declare requests,
// refreshes Messages and re-reads the store for the interface, each at most once.
#pragma once

#include <chrono>

#include "app/application.h"

namespace app {

struct WatcherOptions {
  // How long no change may arrive before a pass begins.
  std::chrono::milliseconds quiet{2500};
};

// Starts the watcher on a background thread of the application and returns at once. The thread
// arms the watches, handles the declare requests left while the application was not running,
// then runs a pass after each burst of changes until the application ends.
void start_file_watcher(Application& application, WatcherOptions options = {});

}  // namespace app
