#include "app/file_watcher.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/declared_sources.h"
#include "app/ingest_and_emit.h"
#include "app/local_sources.h"
#include "app/messages_fingerprint.h"
#include "platform/dir_watch.h"
#include "sources/imessage.h"
#include "sources/imessage_sync.h"
#include "util/data_event.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"

namespace app {

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLog = "watcher";
// How often a delivery thread looks at its stop token, and retries a folder that went away.
constexpr auto kPoll = 200ms;

enum class WatchSource { events, messages, requests };

// The sources that watches have reported, in arrival order, for the one thread that runs passes.
class SourceQueue {
 public:
  void push(WatchSource source) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sources_.push_back(source);
    }
    arrived_.notify_one();
  }

  // The next source: waits without limit, or at most `timeout`. Nothing on time-out or stop.
  std::optional<WatchSource> pop(std::stop_token stop,
                                 std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return !sources_.empty(); };
    bool got = timeout ? arrived_.wait_for(lock, stop, *timeout, ready) : arrived_.wait(lock, stop, ready);
    if (!got || stop.stop_requested()) return std::nullopt;
    WatchSource source = sources_.front();
    sources_.pop_front();
    return source;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any arrived_;
  std::deque<WatchSource> sources_;
};

using CreateWatch = std::function<util::Result<std::unique_ptr<platform::DirectoryWatch>>()>;

// Delivers the changes of one watched folder into the queue. Without a watch (the folder was
// missing at start, or was removed, which ends its watch) the folder is looked for at each poll;
// the watch is armed once the folder exists, and that counts as a change, since files may have
// been written into the new folder before the watch was there.
void deliver(std::stop_token stop, std::unique_ptr<platform::DirectoryWatch> watch,
             const CreateWatch& create_watch, fs::path folder, WatchSource source, SourceQueue& queue) {
  while (!stop.stop_requested()) {
    if (!watch) {
      std::error_code missing;
      if (!fs::is_directory(folder, missing)) {
        wait_unless_stopped(stop, kPoll);
        continue;
      }
      auto again = create_watch();
      if (again && (*again)->watch(folder)) {
        watch = std::move(*again);
        queue.push(source);
      } else {
        wait_unless_stopped(stop, kPoll);
      }
      continue;
    }
    auto changed = watch->wait_for_change(kPoll);
    if (!changed) {
      watch.reset();
    } else if (*changed) {
      queue.push(source);
    }
  }
}

// The Messages step of a pass. Reading the Messages database opens its shared-memory and log
// files for writing, which the folder's watch reports like any write; so a refresh runs only
// when the database changed since the last one that read it all (or since the watcher started),
// or every refresh would schedule the next. The periodic synchronisation refreshes on its own
// timer regardless.
class MessagesStep {
 public:
  MessagesStep(fs::path database, bool only_when_changed)
      : database_(std::move(database)), only_when_changed_(only_when_changed),
        last_(database_fingerprint(database_)) {}

  // The next refresh reads whatever the fingerprint says: at a start with Messages on, the
  // database holds what arrived while the application was closed.
  void forget_seen() { last_.reset(); }

  enum class Outcome { unchanged, refreshed, behind, failed };

  // Refreshes Messages unless its database is unchanged since the last refresh that read all of
  // it; a failed one, and one that stopped at the cap of a read (`behind`), leave the database
  // counted as changed, so the next attempt reads on.
  Outcome refresh_if_changed() {
    // Taken before the read, so that a commit made while it runs is seen by the next pass.
    DatabaseFingerprint now = database_fingerprint(database_);
    if (only_when_changed_ && now == last_) {
      util::log::debug(kLog, "Messages database unchanged since the last refresh");
      return Outcome::unchanged;
    }
    util::log::debug(kLog, "Messages database changed: refreshing");
    switch (imessage::refresh_imessage_to_db()) {
      case imessage::Refresh::failed:
        return Outcome::failed;
      case imessage::Refresh::behind:
        return Outcome::behind;
      case imessage::Refresh::stored:
        break;
    }
    last_ = now;
    return Outcome::refreshed;
  }

 private:
  fs::path database_;
  bool only_when_changed_;
  std::optional<DatabaseFingerprint> last_;  // nothing: not read since start
};

// One pass over the sources collected in one quiet period; true when its Messages refresh failed
// or stopped at the cap, and Messages is to be read again.
bool run_pass(Application& application, const std::vector<WatchSource>& pending,
              std::optional<MessagesStep>& messages) {
  auto has = [&pending](WatchSource source) {
    return std::find(pending.begin(), pending.end(), source) != pending.end();
  };
  if (has(WatchSource::requests)) process_declare_requests(application);
  if (!has(WatchSource::events) && !has(WatchSource::messages)) return false;
  bool again = false;
  if (has(WatchSource::messages) && messages && imessage_enabled()) {
    using Outcome = MessagesStep::Outcome;
    auto outcome = messages->refresh_if_changed();
    again = outcome == Outcome::failed || outcome == Outcome::behind;
    // Nothing new in Messages and no signal from elsewhere: the store holds nothing new either.
    const bool stored = outcome == Outcome::refreshed || outcome == Outcome::behind;
    if (!stored && !has(WatchSource::events)) return again;
  }
  ingest_and_emit(application);
  return again;
}

void watch_and_run(std::stop_token stop, Application& application, const WatcherOptions& options) {
  SourceQueue queue;
  std::vector<std::jthread> deliveries;
  // Watches the folder with `watch` and delivers its changes; the error is the system's text.
  auto arm = [&](std::unique_ptr<platform::DirectoryWatch> watch, const fs::path& folder,
                 WatchSource source) -> util::Status {
    if (auto watching = watch->watch(folder); !watching) return watching;
    deliveries.emplace_back([watch = std::move(watch), &create_watch = options.create_watch, folder,
                             source, &queue](std::stop_token own) mutable {
      deliver(own, std::move(watch), create_watch, folder, source, queue);
    });
    return {};
  };

  const fs::path home = paths::zomet_home();
  const fs::path events = util::data_event_path().parent_path();
  (void)util::files::create_dirs(events);
  auto events_watch = options.create_watch();
  if (!events_watch) {
    util::log::error(kLog, "event watcher init failed: {}", events_watch.error());
    return;
  }
  if (auto armed = arm(std::move(*events_watch), events, WatchSource::events); !armed)
    util::log::error(kLog, "event watch failed ({}): {}", util::files::path_text(events), armed.error());

  std::optional<MessagesStep> messages;
  if (paths::home_dir()) {
    const fs::path database = imessage::chat_db_path();
    const fs::path folder = database.parent_path();
    std::error_code missing;
    if (!fs::exists(folder, missing)) {
      // Messages (or a copy of its database) may come later: the watch is armed once it does.
      util::log::info(kLog, "messages folder not there yet, watching for it: {}",
                      util::files::path_text(folder));
      deliveries.emplace_back([&create_watch = options.create_watch, folder, &queue](std::stop_token own) {
        deliver(own, nullptr, create_watch, folder, WatchSource::messages, queue);
      });
      messages.emplace(database, options.messages_only_when_changed);
    } else if (auto messages_watch = options.create_watch()) {
      if (auto armed = arm(std::move(*messages_watch), folder, WatchSource::messages); !armed)
        util::log::warn(kLog, "messages watch unavailable (Full Disk Access?): {}", armed.error());
      else
        messages.emplace(database, options.messages_only_when_changed);
    }
  }

  const fs::path requests = home / "requests";
  (void)util::files::create_dirs(requests);
  if (auto requests_watch = options.create_watch(); !requests_watch) {
    util::log::warn(kLog, "requests watcher init failed: {}", requests_watch.error());
  } else if (auto armed = arm(std::move(*requests_watch), requests, WatchSource::requests); !armed) {
    util::log::warn(kLog, "requests watch failed ({}): {}", util::files::path_text(requests),
                    armed.error());
  }

  // A failed Messages refresh (its database locked, say), one stopped at the cap of a read, and
  // the first one after a start with Messages on run again one quiet period later, or with the
  // next pass if changes arrive first; at most once per quiet period. Whether Messages was on at
  // the start is read before anything else runs, so a change made just after does not count.
  bool retry_messages = false;
  if (messages && database_fingerprint(imessage::chat_db_path()).database && imessage_enabled()) {
    messages->forget_seen();
    retry_messages = true;
  }

  util::log::info(kLog, "File watcher armed (event-driven): {}", util::files::path_text(events));
  process_declare_requests(application);
  util::log::debug(kLog, "declare requests left from before start handled");
  while (true) {
    auto first = queue.pop(stop, retry_messages ? std::optional(options.quiet) : std::nullopt);
    if (stop.stop_requested()) return;
    std::vector<WatchSource> pending;
    if (first) {
      pending.push_back(*first);
      // Each arrival restarts the quiet period from its own time, up to the longest wait after
      // the first; what arrives later waits in the queue for the next pass.
      const auto latest = std::chrono::steady_clock::now() + options.longest_wait;
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            latest - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        auto next = queue.pop(stop, std::min(options.quiet, left));
        if (!next) break;
        pending.push_back(*next);
      }
      if (stop.stop_requested()) return;
    }
    if (retry_messages) pending.push_back(WatchSource::messages);
    retry_messages = run_pass(application, pending, messages);
  }
}
}  // namespace

void start_file_watcher(Application& application, WatcherOptions options) {
  application.run_in_background([&application, options](std::stop_token stop) {
    try {
      watch_and_run(stop, application, options);
    } catch (const std::exception& e) {
      util::log::error(kLog, "file watcher stopped: {}", e.what());
    }
  });
}

}  // namespace app
