#include "app/file_watcher.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "app/declared_sources.h"
#include "app/ingest_and_emit.h"
#include "app/local_sources.h"
#include "app/messages_fingerprint.h"
#include "platform/dir_watch.h"
#include "platform/io.h"
#include "platform/system_access.h"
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

// `messages_read_on`: a read outside the watcher left chats behind (MessagesReadOn).
enum class WatchSource { events, messages, messages_read_on, requests };

// The watched folders and the wake of the one thread that waits on all of them at once: a change
// in a folder, a read on asked for by another thread, and the stop each end its wait.
class Watches {
 public:
  explicit Watches(platform::Wakeup wakeup) : wakeup_(std::move(wakeup)) {}

  // From any thread: the next wait ends at once, with a Messages read on when `read_on`.
  void wake(bool read_on) {
    if (read_on) read_on_.store(true);
    wakeup_.wake();
  }

  // Delivers the changes of `folder` with `watch`, which watches it already.
  void add(std::unique_ptr<platform::DirectoryWatch> watch, const fs::path& folder,
           WatchSource source) {
    watched_.push_back({std::move(watch), folder, source});
  }

  // Delivers the changes of `folder`, which is not there yet, once it is there.
  void add_once_there(std::unique_ptr<platform::DirectoryWatch> watch, const fs::path& folder,
                      WatchSource source) {
    watched_.push_back({std::move(watch), folder, source});
    follow(watched_.back());
    end_ended();
  }

  // Waits until sources arrive, the stop comes or `timeout` passes (none: no limit), and adds
  // the sources that arrived to `pending`, each in the order its descriptor is polled. Whether
  // any did; an error when the thread cannot wait.
  util::Result<bool> wait(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout,
                          std::vector<WatchSource>& pending) {
    const auto deadline =
        timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    while (!stop.stop_requested()) {
      if (!arrived_.empty()) {
        pending.insert(pending.end(), arrived_.begin(), arrived_.end());
        arrived_.clear();
        return true;
      }
      std::optional<std::chrono::milliseconds> left;
      if (deadline) {
        left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                            std::chrono::steady_clock::now());
        if (*left <= 0ms) return false;
      }
      std::vector<platform::Readiness> waits{{wakeup_.descriptor(), true}};
      for (const Watched& watched : watched_) waits.push_back({watched.watch->descriptor(), true});
      auto ready = platform::wait_for(waits, left);
      if (!ready) return util::fail(ready.error());
      if (waits[0].readable) {
        wakeup_.take();
        if (read_on_.exchange(false)) arrived_.push_back(WatchSource::messages_read_on);
      }
      for (size_t i = 0; i < watched_.size(); ++i)
        if (waits[i + 1].readable) take(watched_[i]);
      end_ended();
    }
    return false;
  }

 private:
  struct Watched {
    std::unique_ptr<platform::DirectoryWatch> watch;
    fs::path folder;
    WatchSource source;
    bool ended = false;
  };

  void take(Watched& watched) {
    auto changed = watched.watch->take_changes();
    if (!changed) {
      follow(watched);
    } else if (*changed) {
      arrived_.push_back(watched.source);
    }
  }

  // A folder not there (missing at start, or removed, which ends its watch) is waited for on the
  // events of the folder above it until it is made again, then watched; that counts as a change,
  // since files may have been written into the new folder before the watch was there.
  void follow(Watched& watched) {
    auto there = watched.watch->watch_once_there(watched.folder);
    if (!there) {
      util::log::warn(kLog, "cannot wait for {}: {}", util::files::path_text(watched.folder),
                      there.error());
      watched.ended = true;
    } else if (*there) {
      arrived_.push_back(watched.source);
    }
  }

  void end_ended() {
    std::erase_if(watched_, [](const Watched& watched) { return watched.ended; });
  }

  platform::Wakeup wakeup_;
  std::atomic<bool> read_on_{false};
  std::vector<Watched> watched_;
  // Taken from the watches, not yet handed to a wait's caller.
  std::vector<WatchSource> arrived_;
};

// The Messages step of a pass. Reading the Messages database opens its shared-memory and log
// files for writing, which the folder's watch reports like any write; so a refresh runs only
// when the database changed since the last one that read it all (or since the watcher started),
// or every refresh would schedule the next. The periodic synchronisation refreshes on its own
// timer regardless.
class MessagesStep {
 public:
  MessagesStep(local_state::Openings& openings, fs::path database, bool only_when_changed,
               std::function<void()> after_read)
      : openings_(openings),
        fingerprint_(std::move(database)),
        only_when_changed_(only_when_changed),
        after_read_(std::move(after_read)),
        last_(fingerprint_.now()) {}

  // The next refresh reads whatever the fingerprint says: at a start with Messages on, the
  // database holds what arrived while the application was closed.
  void forget_seen() { last_.reset(); }

  enum class Outcome { unchanged, refreshed, behind, failed };

  // Refreshes Messages unless its database is unchanged since the last refresh that read all of
  // it; a failed one, and one that left chats behind (`behind`), leave the database counted as
  // changed, so the next attempt reads on. A database whose point cannot be told counts as
  // changed.
  Outcome refresh_if_changed() {
    // Taken before the read, so that a commit made while it runs is seen by the next pass.
    const std::optional<MessagesFingerprint::Point> now = fingerprint_.now();
    if (only_when_changed_ && now && now == last_) {
      util::log::debug(kLog, "Messages database unchanged since the last refresh");
      return Outcome::unchanged;
    }
    util::log::debug(kLog, "Messages database changed: refreshing");
    const imessage::Refresh refresh = imessage::refresh_imessage_to_db(openings_);
    if (after_read_) after_read_();
    switch (refresh) {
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
  local_state::Openings& openings_;
  MessagesFingerprint fingerprint_;
  bool only_when_changed_;
  std::function<void()> after_read_;
  std::optional<MessagesFingerprint::Point> last_;  // nothing: not read since start
};

// One pass over the sources collected in one quiet period; true when its Messages refresh failed
// or stopped at the cap, and Messages is to be read again.
bool run_pass(Application& application, const std::vector<WatchSource>& pending,
              std::optional<MessagesStep>& messages) {
  auto has = [&pending](WatchSource source) {
    return std::find(pending.begin(), pending.end(), source) != pending.end();
  };
  if (has(WatchSource::requests)) process_declare_requests(application);
  // What a read outside the watcher left behind is read on, though no commit moved the database
  // since the watcher's own last read.
  const bool read_on = has(WatchSource::messages_read_on);
  if (read_on && messages) messages->forget_seen();
  const bool messages_due = read_on || has(WatchSource::messages);
  if (!has(WatchSource::events) && !messages_due) return false;
  bool again = false;
  if (messages_due && messages && imessage_enabled(application.store_openings())) {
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
  auto wakeup = platform::Wakeup::create();
  if (!wakeup) {
    util::log::error(kLog, "file watcher wake-up failed: {}", wakeup.error());
    return;
  }
  Watches watches(std::move(*wakeup));
  std::stop_callback wake_on_stop(stop, [&watches] { watches.wake(false); });
  // Watches the folder with `watch` and delivers its changes; the error is the system's text.
  auto arm = [&](std::unique_ptr<platform::DirectoryWatch> watch, const fs::path& folder,
                 WatchSource source) -> util::Status {
    if (auto watching = watch->watch(folder); !watching) return watching;
    watches.add(std::move(watch), folder, source);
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
    util::log::error(kLog, "event watch failed ({}): {}", util::files::path_text(events),
                     armed.error());

  std::optional<MessagesStep> messages;
  if (paths::home_dir()) {
    const fs::path database = imessage::chat_db_path();
    const fs::path folder = database.parent_path();
    // Without a watcher for it, Messages has no sources.
    if (auto messages_watch = options.create_watch()) {
      std::error_code missing;
      if (!fs::exists(folder, missing)) {
        // Messages (or a copy of its database) may come later: the watch is armed once it does.
        util::log::info(kLog, "messages folder not there yet, watching for it: {}",
                        util::files::path_text(folder));
        watches.add_once_there(std::move(*messages_watch), folder, WatchSource::messages);
        messages.emplace(application.store_openings(), database, options.messages_only_when_changed,
                         options.after_messages_read);
      } else if (auto armed = arm(std::move(*messages_watch), folder, WatchSource::messages);
                 !armed) {
        util::log::warn(kLog, "{}", platform::messages_watch_unavailable(folder, armed.error()));
      } else {
        messages.emplace(application.store_openings(), database, options.messages_only_when_changed,
                         options.after_messages_read);
      }
    }
  }

  const fs::path requests = home / "requests";
  (void)util::files::create_dirs(requests);
  if (auto requests_watch = options.create_watch(); !requests_watch) {
    util::log::warn(kLog, "requests watcher init failed: {}", requests_watch.error());
  } else if (auto armed = arm(std::move(*requests_watch), requests, WatchSource::requests);
             !armed) {
    util::log::warn(kLog, "requests watch failed ({}): {}", util::files::path_text(requests),
                    armed.error());
  }

  // A Messages read of a command that left chats behind is read on like one of the watcher's own.
  MessagesReadOn* const read_on = application.state<MessagesReadOn>();
  struct Listening {
    MessagesReadOn* read_on;
    ~Listening() {
      if (read_on) read_on->stop_listening();
    }
  } listening{messages ? read_on : nullptr};
  if (listening.read_on) listening.read_on->listen([&watches] { watches.wake(true); });

  // A failed Messages refresh (its database locked, say), one stopped at the cap of a read, and
  // the first one after a start with Messages on run again one quiet period later, or with the
  // next pass if changes arrive first; at most once per quiet period. Whether Messages was on at
  // the start is read before anything else runs, so a change made just after does not count.
  bool retry_messages = false;
  std::error_code missing;
  if (messages && fs::exists(imessage::chat_db_path(), missing) &&
      imessage_enabled(application.store_openings())) {
    messages->forget_seen();
    retry_messages = true;
  }

  util::log::info(kLog, "File watcher armed (event-driven): {}", util::files::path_text(events));
  process_declare_requests(application);
  util::log::debug(kLog, "declare requests left from before start handled");
  while (true) {
    std::vector<WatchSource> pending;
    auto first =
        watches.wait(stop, retry_messages ? std::optional(options.quiet) : std::nullopt, pending);
    if (stop.stop_requested()) return;
    if (!first) {
      util::log::error(kLog, "file watcher cannot wait: {}", first.error());
      return;
    }
    if (*first) {
      // Each arrival restarts the quiet period from its own time, up to the longest wait after
      // the first; what arrives later waits for the next pass.
      const auto latest = std::chrono::steady_clock::now() + options.longest_wait;
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            latest - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        auto next = watches.wait(stop, std::min(options.quiet, left), pending);
        if (!next) {
          util::log::error(kLog, "file watcher cannot wait: {}", next.error());
          return;
        }
        if (!*next) break;
      }
      if (stop.stop_requested()) return;
    }
    if (retry_messages) pending.push_back(WatchSource::messages);
    retry_messages = run_pass(application, pending, messages);
  }
}
}  // namespace

void MessagesReadOn::request() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (wake_)
    wake_();
  else
    requested_ = true;
}

void MessagesReadOn::listen(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
  if (std::exchange(requested_, false)) wake_();
}

void MessagesReadOn::stop_listening() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = nullptr;
}

void start_file_watcher(Application& application, WatcherOptions options) {
  application.manage(std::make_shared<MessagesReadOn>());
  application.run_in_background([&application, options](std::stop_token stop) {
    try {
      watch_and_run(stop, application, options);
    } catch (const std::exception& e) {
      util::log::error(kLog, "file watcher stopped: {}", e.what());
    }
  });
}

}  // namespace app
