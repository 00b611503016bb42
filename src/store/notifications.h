// The notification stream: the store's copy of the notification centre's records, with muted
// sources hidden unless asked for. Records are never deleted; a dismissed one keeps its row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace notifications {

// One record of the notification centre, as its reader produces it.
struct NotificationRow {
  std::string id;  // stable across polls, so a second ingest of it is ignored
  std::string bundle_id;
  std::string app_name;
  std::string source;  // "mac" or "iphone"
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> body;
  std::string delivered_at;  // RFC 3339, UTC, milliseconds and "Z"
  // Seconds since 2001-01-01 UTC; not stored, the poller keeps it as its watermark.
  double delivered_seconds = 0;
};

}  // namespace notifications

namespace local_state {

struct StoredNotification {
  std::string id;
  std::string bundle_id;
  std::optional<std::string> app_name;
  std::string source;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> body;
  std::string delivered_at;
  std::optional<std::string> platform;
  std::optional<std::string> person_hint;
  std::optional<std::string> kind;
  std::optional<bool> actionable;
  bool enriched = false;
  bool handled = false;
  bool muted = false;
};

// Declared order, every optional field written (null when absent).
util::OrderedJson to_json(const StoredNotification& notification);

// What an ingest of records stored.
struct NotificationsIngested {
  // Records new to the store.
  uint64_t added = 0;
  // How many of the records given, from the first, are in the store now.
  size_t stored = 0;
  // Why the record after them is not: "ingest_notifications: {}".
  std::optional<std::string> error;
};

// Stores the records not yet stored, in order and in one transaction (a part of the caller's
// when one is open). A record that fails ends the ingest; the ones before it stay stored unless
// the failure took the transaction with it.
NotificationsIngested ingest_notifications(Connection& db,
                                           std::span<const notifications::NotificationRow> rows);

// Records not yet handled, newest first. Errors: SQLite's message alone.
util::Result<std::vector<StoredNotification>> list_notifications(
    Connection& db, uint32_t limit, const std::optional<std::string>& bundle_id,
    const std::optional<std::string>& source, bool include_muted);

// Error: "mark_notification_handled: {}".
util::Status mark_notification_handled(Connection& db, std::string_view id);

namespace commands {

// Limit 200 and include-muted false unless given; answers the array of records.
util::Result<util::OrderedJson> list_notifications(Connection& db,
                                                   const std::optional<uint32_t>& limit,
                                                   const std::optional<std::string>& bundle_id,
                                                   const std::optional<std::string>& source,
                                                   const std::optional<bool>& include_muted);
// Answers null.
util::Result<util::OrderedJson> mark_notification_handled(Connection& db, std::string_view id);

}  // namespace commands

}  // namespace local_state
