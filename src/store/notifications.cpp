/*
 * Stores notification records in the notifications table, reads back the ones still unhandled, and
 * flags records as handled. Ingest writes eight columns of a record and leaves the rest to the
 * table. Listing joins two sources: the rows themselves and the muted settings, from which each
 * row's muted flag is worked out on reading. Marking a record handled takes it out of later
 * listings, which select only rows with handled = 0. The commands at the end wrap the same
 * functions, fill in defaults and turn the results into JSON.
 */
#include "store/notifications.h"

#include <set>

#include "store/record_json.h"
#include "store/settings.h"
#include "store/statements.h"

namespace local_state {

using util::fail;
using util::Result;
using util::Status;
using util::sqlite::Statement;

namespace {

// Cells are read by position, so the order here must match the SELECT in list_notifications.
// Braces evaluate left to right, which keeps the reads in column order. The muted field is no
// column; it stays false until the listing sets it.
Result<StoredNotification> read_notification(const Statement& row) {
  RowReader read(row);
  StoredNotification n{read.text(),          read.text(),          read.optional_text(),
                       read.text(),          read.optional_text(), read.optional_text(),
                       read.optional_text(), read.text(),          read.optional_text(),
                       read.optional_text(), read.optional_text(), read.optional_flag(),
                       read.flag(),          read.flag()};
  return read.finish(std::move(n));
}

}  // namespace

util::OrderedJson to_json(const StoredNotification& n) {
  util::OrderedJson object = util::OrderedJson::object();
  object["id"] = n.id;
  object["bundleId"] = n.bundle_id;
  object["appName"] = nullable<util::OrderedJson>(n.app_name);
  object["source"] = n.source;
  object["title"] = nullable<util::OrderedJson>(n.title);
  object["subtitle"] = nullable<util::OrderedJson>(n.subtitle);
  object["body"] = nullable<util::OrderedJson>(n.body);
  object["deliveredAt"] = n.delivered_at;
  object["platform"] = nullable<util::OrderedJson>(n.platform);
  object["personHint"] = nullable<util::OrderedJson>(n.person_hint);
  object["kind"] = nullable<util::OrderedJson>(n.kind);
  object["actionable"] = nullable<util::OrderedJson>(n.actionable);
  object["enriched"] = n.enriched;
  object["handled"] = n.handled;
  object["muted"] = n.muted;
  return object;
}

NotificationsIngested ingest_notifications(Connection& db,
                                           std::span<const notifications::NotificationRow> rows) {
  NotificationsIngested ingested;
  // Records the error in the shared result and returns a copy, so the loop below can drop the
  // return value and still keep the error.
  auto failed = [&](const std::string& error) {
    ingested.error = "ingest_notifications: " + error;
    return ingested;
  };
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  if (!transaction) return failed(transaction.error());
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO notifications (id, bundle_id, app_name, source, title, subtitle, "
      "body, delivered_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert) return failed(insert.error());
  uint64_t added = 0;
  for (const notifications::NotificationRow& row : rows) {
    auto done = insert
                    ->bind(row.id, row.bundle_id, row.app_name, row.source, row.title, row.subtitle,
                           row.body, row.delivered_at)
                    .and_then([&] { return insert->run(); });
    if (!done) {
      failed(done.error());
      // Leaves the loop rather than the function, so the records before the failed one still reach
      // the commit.
      break;
    }
    // An ignored duplicate changes no row but still counts as stored: three records, the second
    // already there, give added 2 and stored 3.
    added += static_cast<uint64_t>(db.changes());
    ++ingested.stored;
  }
  // A failed commit keeps nothing, so stored goes back to 0 and added was never set. An earlier
  // insert error is kept, being the first cause.
  if (auto committed = transaction->commit(); !committed) {
    ingested.stored = 0;
    if (!ingested.error) ingested.error = "ingest_notifications: " + committed.error();
    return ingested;
  }
  ingested.added = added;
  return ingested;
}

Result<std::vector<StoredNotification>> list_notifications(
    Connection& db, uint32_t limit, const std::optional<std::string>& bundle_id,
    const std::optional<std::string>& source, bool include_muted) {
  auto muted_settings = list_settings_prefixed(db, kNotifMutedPrefix);
  if (!muted_settings) return fail(muted_settings.error());
  std::set<std::string> muted;
  // The value is not looked at: having the setting at all mutes the bundle.
  for (const auto& [bundle, value] : *muted_settings) muted.insert(bundle);

  // Only placeholders are added to the text; every value is bound in the same order.
  std::string sql =
      "SELECT id, bundle_id, app_name, source, title, subtitle, body, delivered_at, platform, "
      "person_hint, kind, actionable, enriched, handled FROM notifications WHERE handled = 0";
  // Plain "?" placeholders are numbered from left to right, so each value must be pushed as its
  // placeholder is appended. With source "mac", two muted bundles and limit 200, the values are
  // "mac", the two bundles, "200".
  std::vector<std::string> values;
  if (bundle_id) {
    sql += " AND bundle_id = ?";
    values.push_back(*bundle_id);
  }
  if (source) {
    sql += " AND source = ?";
    values.push_back(*source);
  }
  if (!include_muted && !muted.empty()) {
    sql += " AND bundle_id NOT IN (";
    bool first = true;
    for (const std::string& bundle : muted) {
      sql += first ? "?" : ", ?";
      first = false;
      values.push_back(bundle);
    }
    sql += ")";
  }
  // Text order is time order here, as the timestamps share one fixed-width UTC form.
  sql += " ORDER BY delivered_at DESC LIMIT ?";
  // SQLite converts the text to an integer for LIMIT, so it can be bound with the other texts.
  values.push_back(std::to_string(limit));

  auto select = db.prepare(sql);
  if (!select) return fail(select.error());
  if (auto bound = select->bind_texts(values); !bound) return fail(bound.error());
  auto rows = util::sqlite::collect(*select, read_notification);
  if (!rows) return fail(rows.error());
  // Can only be true when include_muted is set, since the query otherwise leaves these bundles
  // out.
  for (StoredNotification& n : *rows) n.muted = muted.contains(n.bundle_id);
  return rows;
}

// An id with no row, or one already handled, still succeeds.
Status mark_notification_handled(Connection& db, std::string_view id) {
  auto update = db.prepare("UPDATE notifications SET handled = 1 WHERE id = ?1");
  if (!update) return fail("mark_notification_handled: " + update.error());
  auto done = update->bind(id).and_then([&] { return update->run(); });
  if (!done) return fail("mark_notification_handled: " + done.error());
  return {};
}

namespace commands {

Result<util::OrderedJson> list_notifications(Connection& db, const std::optional<uint32_t>& limit,
                                             const std::optional<std::string>& bundle_id,
                                             const std::optional<std::string>& source,
                                             const std::optional<bool>& include_muted) {
  // The qualified name picks the store's function over this one of the same name.
  auto rows = local_state::list_notifications(db, limit.value_or(200), bundle_id, source,
                                              include_muted.value_or(false));
  if (!rows) return fail(rows.error());
  util::OrderedJson array = util::OrderedJson::array();
  for (const StoredNotification& n : *rows) array.push_back(to_json(n));
  return array;
}

Result<util::OrderedJson> mark_notification_handled(Connection& db, std::string_view id) {
  if (auto marked = local_state::mark_notification_handled(db, id); !marked)
    return fail(marked.error());
  return util::OrderedJson();
}

}  // namespace commands

}  // namespace local_state
