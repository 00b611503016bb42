// The periodic synchronisation: a background thread that asks every online browser profile for
// fresh data, refreshes Messages and the connected Gmail inboxes when they are enabled, and sends
// the re-read conversations document to the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/application.h"

namespace app {

struct SyncOptions {
  // The wait before the first pass, and the length of one minute of the interval setting.
  std::chrono::milliseconds first_wait{std::chrono::seconds(120)};
  std::chrono::milliseconds minute{std::chrono::seconds(60)};
  // Told each wait between passes as the thread begins it, so a test sees the interval without
  // timing it.
  std::function<void(std::chrono::milliseconds)> on_interval;
};

// Starts the thread: the first pass after `first_wait`, then one pass each interval, counted
// from the end of the pass before, until the application ends.
void start_periodic_sync(Application& application, SyncOptions options = {});

// One pass.
void periodic_sync(Application& application);

// The setting "sync_interval_minutes" read under the AppState lock: an optional "+" and decimal
// digits within 64 bits, at least 5. Anything else, an absent key, no AppState or a poisoned lock
// gives 60.
uint64_t sync_interval_minutes(Application& application);

// `minutes` minutes of `minute` each, saturated at the longest wait rather than wrapping.
std::chrono::milliseconds interval_wait(uint64_t minutes, std::chrono::milliseconds minute);

}  // namespace app
