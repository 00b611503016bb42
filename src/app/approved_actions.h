// The approved-actions executor: while auto-send is on ("agent_autosend_enabled" exactly "true"),
// a background thread carries out the sends, replies, delegations and follows that another writer
// of the store (such as the agent program) marked "approved".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/application.h"
#include "util/time.h"

namespace app {

// How many of the newest approved actions one pass reads.
inline constexpr int64_t kExecutorBatch = 20;

struct ExecutorOptions {
  // The wait between the end of one pass and the next.
  std::chrono::milliseconds period{std::chrono::seconds(5)};
};

// The first wait before a pass claims again an action whose browser command the outbox refused
// for now (its queue full), and the longest: each refusal in a row doubles the wait up to it.
inline constexpr std::chrono::seconds kFirstRefusalWait{5};
inline constexpr std::chrono::seconds kLongestRefusalWait{std::chrono::minutes(5)};

// The executor's memory of such refusals, per action id, kept only in memory: a restart tries
// every approved action again at once.
class RefusalBackoff {
 public:
  // Whether a pass at `now` may carry the action out.
  bool due(const std::string& action_id, util::time::TimePoint now) const;
  // The outbox refused the action's command for now at `now`.
  void refused(const std::string& action_id, util::time::TimePoint now);
  // The action went on (or left the batch): its next refusal starts from the first wait again.
  void forget(const std::string& action_id);
  // Forgets every action but those in `action_ids`.
  void keep_only(const std::vector<std::string>& action_ids);

 private:
  struct Wait {
    util::time::TimePoint due;
    util::time::Duration length;
  };
  std::map<std::string, Wait> waits_;
};

// Starts the thread: a pass after each period until the application ends.
void start_approved_actions(Application& application, ExecutorOptions options = {});

// One pass: first fail_unconfirmed_browser_sends, whatever the auto-send setting; then over the
// 20 newest approved actions, newest first (other types among them count
// against the 20 and stay "approved"). Each is claimed (compare-and-set from "approved") before
// its channel is called, so an approval running at the same time never sends it a second time.
// A channel failure is written "failed"; an action missing what it needs, and a browser command
// that cannot be written, stay "approved"; a sent message whose "done" cannot be written stays
// "executing", which no approval or pass carries out again. An action whose command the outbox
// refused for now keeps its one attempt and is skipped until `backoff` says it is due again.
// Nothing is reported. Without the AppState or the WhatsAppState the pass does nothing.
void execute_approved_actions(Application& application, RefusalBackoff& backoff);

}  // namespace app
