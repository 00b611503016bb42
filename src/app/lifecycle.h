// Building, setting up and ending the desktop application on a shell.
#pragma once

#include <string>
#include <vector>

#include "app/application.h"
#include "app/approved_actions.h"
#include "app/dispatcher.h"
#include "app/file_watcher.h"
#include "app/notification_poller.h"
#include "app/periodic_sync.h"

namespace app {

// Builds the application on `shell` in its order (single instance, commands, window events,
// exit step, configuration, setup) and runs the shell until exit. From the exit event on, the
// single-instance name takes no launch but stays held until the commands and background work
// have ended. `args` is the process's
// argument list. Answers the process's exit status: 0 after a normal exit or when a running
// instance took this launch, 1 when the store cannot be opened (the message is on standard error).
int run_application(platform::Shell& shell, const std::vector<std::string>& args,
                    std::vector<Command> commands);

// The timings of the background work that setup starts.
struct SetupOptions {
  WatcherOptions watcher;
  ExecutorOptions actions;
  NotificationPollOptions notifications;
  SyncOptions sync;
};

// The setup step: opens the store, registers the shared state, reconnects WhatsApp when paired,
// installs the deep-link handler, starts the background work and registers the browser host.
// The error is the fatal one: "Failed to initialize database: " and the opener's text.
util::Status setup(Application& application, const SetupOptions& options = {});

// At exit: kills the intelligence program and the WhatsApp bridge when they were started.
void exit_step(Application& application);

// A second launch brings the window forward: show, leave the minimised state, take the focus.
void bring_window_forward(platform::Shell& shell);

// The "zomet:" URLs among a launch's arguments (the program path, first, is not one), in order,
// each made valid UTF-8 (U+FFFD for what is not). A launch's links go to the shell's open-URL
// handler, which the shell delivers once setup has set it and its loop runs.
std::vector<std::string> deep_links(const std::vector<std::string>& args);

}  // namespace app
