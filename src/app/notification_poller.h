// The notification poller: a background thread that reads the notification centre's records
// delivered since the last poll, stores the new ones and tells the interface with
// "notifications-updated". How far it has read is the setting "notif_last_delivered".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/application.h"
#include "util/result.h"

namespace app {

struct NotificationPollOptions {
  // The wait before the first poll, and the length of one second of the interval setting.
  std::chrono::milliseconds first_wait{std::chrono::seconds(8)};
  std::chrono::milliseconds second{std::chrono::seconds(1)};
  // Told each wait between polls as the thread begins it, so a test sees the interval without
  // timing it.
  std::function<void(std::chrono::milliseconds)> on_interval;
};

// Starts the thread: the first poll after `first_wait`, then one poll each `notif_poll_seconds`
// (read anew after every poll), until the application ends.
void start_notification_poller(Application& application, NotificationPollOptions options = {});

// How many rows one transaction of a poll stores.
inline constexpr size_t kNotificationBatch = 500;

// One poll. The cursor is read under the AppState lock, the notification centre without it; the
// rows are written on a store connection of the poll's own, in batches of kNotificationBatch,
// each in one transaction with the cursor it moves to (never onto a time that rows not yet
// stored share). Emits "notifications-updated" unless nothing new
// was stored. A failed read changes nothing and answers its error (the poller thread logs it when
// it is not the error of the poll before).
util::Status refresh_notifications_to_db(Application& application);

// The setting "notif_poll_seconds" read under the AppState lock: 30 when absent, unreadable or not
// a plain number (no AppState or a poisoned lock also gives 30); at least 3.
uint64_t notif_poll_seconds(Application& application);

// `seconds` seconds of `second` each, at most one day of them, so no setting makes the wait
// overflow into a zero or negative one.
std::chrono::milliseconds poll_wait(uint64_t seconds, std::chrono::milliseconds second);

// The cursor as the setting keeps it: the shortest decimal text that reads back to the same
// number, without an exponent ("736000000", "736000000.5", "0.0000001").
std::string cursor_text(double cursor);

// A stored cursor: a decimal floating-point number (an optional sign, an exponent allowed) that
// is finite. Anything else is unreadable.
std::optional<double> parse_cursor(std::string_view text);

}  // namespace app
