// Messages refreshes that the file watcher runs while nothing new arrives: Messages switched on,
// its database in WAL mode with a writer connection held open (as the Messages application keeps
// it), and one connect, whose own reading of the database touches the folder. Counted with the
// watcher's real quiet period (2.5 s) over a window of 15 s, scaled to 60 s, twice in the same
// run: with the check that the database changed since the last refresh, and without it (every
// change in the folder refreshes, as before the check). Each refresh ends in one
// "conversations-updated", which is what is counted. The periodic synchronisation's first pass
// comes after 120 s, outside the window. Fails when the check still lets a refresh through.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "../tests/fixtures/chat_db.h"
#include "app/application.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lifecycle.h"
#include "platform/headless_shell.h"
#include "support/ratio.h"
#include "util/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWindow = 15s;
constexpr int kScaleTo60s = 4;

// The conversations-updated events of one application over the window after connecting.
size_t refreshes_in_window(const fs::path& root, bool only_when_changed) {
  fs::create_directories(root / "user");
  setenv("ZOMET_HOME", root.c_str(), 1);
  setenv("HOME", (root / "user").c_str(), 1);
  const fs::path chat_db = fixtures::chat_db_under(root / "user");
  fixtures::write_sample_chat_db(chat_db, util::time::now());
  auto writer = util::sqlite::Database::open(chat_db.string(), SQLITE_OPEN_READWRITE);
  if (!writer || !writer->exec("PRAGMA journal_mode = wal"))
    throw std::runtime_error("the Messages database could not be opened for writing");

  platform::HeadlessShell shell;
  app::Application application{shell};
  app::Dispatcher dispatcher(app::command_table());
  app::SetupOptions options;
  options.watcher.messages_only_when_changed = only_when_changed;
  if (auto ready = app::setup(application, options); !ready)
    throw std::runtime_error(ready.error());
  // Let the watcher arm before the connect reads the database.
  std::this_thread::sleep_for(1s);
  auto connected = dispatcher.dispatch(application, "connect_imessage", util::Json::object());
  if (!connected || !connected->ok) throw std::runtime_error("connect_imessage failed");
  std::this_thread::sleep_for(kWindow);
  size_t count = 0;
  for (const auto& event : shell.events_after(0, 0ms))
    if (event.name == "conversations-updated") ++count;
  return count;
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() / ("zomet-messages-watch-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  size_t before = 0;
  size_t after = 0;
  try {
    before = refreshes_in_window(root / "before", false);
    after = refreshes_in_window(root / "after", true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "messages watch bench: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  std::printf(
      "Messages refreshes with no new message, writer open (measured over %lld s, scaled to 60 "
      "s):\n",
      static_cast<long long>(kWindow.count()));
  std::printf("  every folder change refreshes (before): %zu in %lld s -> %zu per 60 s\n", before,
              static_cast<long long>(kWindow.count()), before * kScaleTo60s);
  std::printf("  only a changed database refreshes (now): %zu in %lld s -> %zu per 60 s\n", after,
              static_cast<long long>(kWindow.count()), after * kScaleTo60s);
  bench_support::print_bound("refreshes with only a changed database refreshing",
                             double(after * kScaleTo60s), "per 60 s", 0);
  return after == 0 ? 0 : 1;
}
