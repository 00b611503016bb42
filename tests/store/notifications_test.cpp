/*
 * Checks storing notification records, marking them handled and listing them with filters and
 * muting. Records go in through ingest, which reports how many were new, how many are held and an
 * error if one failed, and come back through a listing that the ids helper turns into one short
 * string. Muting is not a column of the record but a setting named after the bundle, so it is
 * worked out when listing.
 */
#include "store/notifications.h"

#include <gtest/gtest.h>

#include "store/settings.h"
#include "support/temp_home.h"

namespace {

using local_state::Connection;
using notifications::NotificationRow;
using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;
namespace commands = local_state::commands;

// The fields are positional, so a change to the order in NotificationRow must be followed here.
// Fields that no test varies have fixed values.
NotificationRow row(const std::string& id, const std::string& bundle, const std::string& delivered,
                    const std::string& source = "mac") {
  return NotificationRow{id, bundle, "App", source, "Title", std::nullopt, "Body", delivered, 0};
}

local_state::NotificationsIngested ingest(Connection& db,
                                          const std::vector<NotificationRow>& rows) {
  return local_state::ingest_notifications(db, rows);
}

// Each id is followed by a space, or by "(muted) ", so one string shows order, selection and
// muting together. A failed listing is reported and then read as an empty one.
std::string ids(Connection& db, uint32_t limit, std::optional<std::string> bundle,
                std::optional<std::string> source, bool include_muted) {
  auto listed = local_state::list_notifications(db, limit, bundle, source, include_muted);
  EXPECT_TRUE(listed) << listed.error();
  std::string out;
  for (const auto& n : listed.value_or(std::vector<local_state::StoredNotification>{}))
    out += n.id + (n.muted ? "(muted) " : " ");
  return out;
}

TEST(Notifications, ingest_stores_each_record_once_and_keeps_its_handled_flag) {
  TempHome home;
  auto db = open_store();
  auto first = ingest(db, {row("1", "b", "2024-01-01T00:00:00.000Z")});
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.added, 1u);
  EXPECT_EQ(first.stored, 1u);
  ASSERT_TRUE(commands::mark_notification_handled(db, "1"));
  // The same id again is stored but not added: `stored` also counts records that were there
  // before. The old row is kept and not replaced, or its handled flag would be lost.
  auto again = ingest(db, {row("1", "b", "2024-01-01T00:00:00.000Z")});
  EXPECT_EQ(again.added, 0u);
  EXPECT_EQ(again.stored, 1u);
  EXPECT_EQ(scalar(db, "SELECT handled FROM notifications"), "1");
  // Handled records are left out of the list even when muted ones are asked for.
  EXPECT_EQ(ids(db, 10, std::nullopt, std::nullopt, true), "");
  // Marking an id that does not exist succeeds and changes nothing.
  EXPECT_TRUE(commands::mark_notification_handled(db, "unknown"));
}

TEST(Notifications, failing_record_keeps_the_ones_before_it) {
  TempHome home;
  auto db = open_store();
  // The trigger makes the third insert fail, so the test sees two records before the failure and
  // one after it.
  exec(db,
       "CREATE TRIGGER refuse BEFORE INSERT ON notifications WHEN NEW.id = '3' "
       "BEGIN SELECT RAISE(ABORT, 'bad record'); END");
  const std::vector<NotificationRow> rows = {row("1", "b", "t1"), row("2", "b", "t2"),
                                             row("3", "b", "t3"), row("4", "b", "t4")};
  auto stored = ingest(db, rows);
  EXPECT_EQ(stored.error, "ingest_notifications: bad record");
  // Records 1 and 2 stay, 3 is refused and 4 is not stored, so the counts describe a beginning of
  // the list and not a choice from it.
  EXPECT_EQ(stored.added, 2u);
  EXPECT_EQ(stored.stored, 2u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM notifications"), "2");

  // Within the caller's transaction, what it keeps is the caller's to commit or roll back.
  exec(db, "DELETE FROM notifications");
  {
    // The failure inside must not end a transaction that the caller began. It is still open
    // afterwards, and leaving the block without a commit rolls back the two records that were
    // reported as stored.
    auto transaction = util::sqlite::WriteTransaction::begin(db);
    ASSERT_TRUE(transaction);
    EXPECT_EQ(ingest(db, rows).stored, 2u);
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM notifications"), "0");
}

TEST(Notifications, list_filters_orders_and_marks_muted_sources) {
  TempHome home;
  auto db = open_store();
  // The records are given out of date order, so the order of the list cannot come from insertion.
  // The bundle with a quote and comment dashes shows that such names are handled as values and not
  // as SQL.
  ASSERT_FALSE(ingest(db, {row("old", "chat", "2024-01-01T00:00:00.000Z"),
                           row("new", "chat", "2024-01-03T00:00:00.000Z"),
                           row("phone", "chat", "2024-01-02T00:00:00.000Z", "iphone"),
                           row("m", "noisy", "2024-01-04T00:00:00.000Z"),
                           row("q", "quiet'); --", "2024-01-05T00:00:00.000Z")})
                   .error);
  // The presence of the setting mutes the bundle, whatever its value: an empty string works like
  // "yes".
  ASSERT_TRUE(local_state::set_setting(db, "notif_muted:noisy", ""));
  ASSERT_TRUE(local_state::set_setting(db, "notif_muted:quiet'); --", "yes"));
  EXPECT_EQ(ids(db, 200, std::nullopt, std::nullopt, false), "new phone old ");
  EXPECT_EQ(ids(db, 200, std::nullopt, std::nullopt, true), "q(muted) m(muted) new phone old ");
  EXPECT_EQ(ids(db, 200, "chat", "mac", false), "new old ");
  // The limit applies after filtering and sorting, so one record means the newest that matches.
  EXPECT_EQ(ids(db, 1, "chat", std::nullopt, false), "new ");
  // A limit of zero means no records, not an unlimited list.
  EXPECT_EQ(ids(db, 0, std::nullopt, std::nullopt, true), "");
}

TEST(Notifications, command_answers_records_in_declared_order) {
  TempHome home;
  auto db = open_store();
  ASSERT_FALSE(ingest(db, {row("1", "b", "2024-01-01T00:00:00.000Z")}).error);
  auto answer =
      commands::list_notifications(db, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  // The dump is compared as text, so the order of the keys counts as well as their values. Fields
  // without a value appear as null and are not dropped.
  EXPECT_EQ(
      answer->dump(),
      R"([{"id":"1","bundleId":"b","appName":"App","source":"mac","title":"Title","subtitle":null,)"
      R"("body":"Body","deliveredAt":"2024-01-01T00:00:00.000Z","platform":null,"personHint":null,)"
      R"("kind":null,"actionable":null,"enriched":false,"handled":false,"muted":false}])");
}

}  // namespace
