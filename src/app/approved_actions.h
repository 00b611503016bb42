// The approved-actions executor: while auto-send is on ("agent_autosend_enabled" exactly "true"),
// a background thread carries out the sends, replies, delegations and follows that another writer
// of the store (such as the agent program) marked "approved".
#pragma once

#include <chrono>
#include <cstdint>

#include "app/application.h"

namespace app {

// How many of the newest approved actions one pass reads.
inline constexpr int64_t kExecutorBatch = 20;

struct ExecutorOptions {
  // The wait between the end of one pass and the next.
  std::chrono::milliseconds period{std::chrono::seconds(5)};
};

// Starts the thread: a pass after each period until the application ends.
void start_approved_actions(Application& application, ExecutorOptions options = {});

// One pass: first fail_unconfirmed_browser_sends, whatever the auto-send setting; then over the
// 20 newest approved actions, newest first (other types among them count
// against the 20 and stay "approved"). Each is claimed (compare-and-set from "approved") before
// its channel is called, so an approval running at the same time never sends it a second time.
// A channel failure is written "failed"; an action missing what it needs, and a browser command
// that cannot be written, stay "approved"; a sent message whose "done" cannot be written stays
// "executing", which no approval or pass carries out again. Nothing is reported. Without the
// AppState or the WhatsAppState the pass does nothing.
void execute_approved_actions(Application& application);

}  // namespace app
