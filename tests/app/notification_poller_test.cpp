#include "app/notification_poller.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "fixtures/notification_db.h"
#include "sources/notification_record.h"
#include "store/notifications.h"
#include "store/settings.h"
#include "support/app_fixture.h"
#include "support/recorded_waits.h"
#include "support/strict_utf8.h"
#include "support/test_shell_process.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::NotificationDb;
using fixtures::PlistFormat;
using std::nullopt;

// The clock of these tests, and the same moment in seconds since 2001.
const util::time::TimePoint kNow = *util::time::parse_rfc3339("2026-06-01T12:00:00Z");
const double kNowSince2001 = 802008000;
constexpr double kDay = 86400;

fixtures::NotificationRecord record(uint64_t n, double delivered) {
  return {"com.example.app", fixtures::uuid_bytes(n),
          fixtures::notification_plist(PlistFormat::binary, "Title " + std::to_string(n), nullopt,
                                       nullopt),
          delivered};
}

std::string id(uint64_t n) {
  std::string bytes = fixtures::uuid_bytes(n);
  return notifications::notification_id(std::string_view(bytes), "", 0, {});
}

class NotificationPoller : public testing_support::AppFixture {
 protected:
  NotificationPoller() {
    util::time::set_now_for_tests(kNow);
    // Polls run only when a test asks for one.
    options.notifications.first_wait = 1h;
  }
  ~NotificationPoller() override { util::time::set_now_for_tests(nullopt); }

  NotificationDb& centre() {
    if (!centre_) centre_.emplace(NotificationDb::path_in_home(home.path() / "user"));
    return *centre_;
  }
  local_state::Connection& db() { return store_; }

  // Runs one poll; answers how many "notifications-updated" it emitted.
  size_t poll() {
    size_t before = shell.event_count();
    EXPECT_TRUE(app::refresh_notifications_to_db(application));
    size_t emitted = 0;
    for (const auto& event : shell.events_after(before, 0ms)) {
      EXPECT_EQ(event.name, "notifications-updated");
      EXPECT_TRUE(event.payload.is_null());
      ++emitted;
    }
    return emitted;
  }
  std::optional<std::string> cursor() {
    return *local_state::get_setting(store_, "notif_last_delivered");
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(local_state::set_setting(store_, key, value));
  }
  std::string stored_ids() {
    return testing_support::scalar(store_,
                                   "SELECT COALESCE(group_concat(id, ' '), '') FROM "
                                   "(SELECT id FROM notifications ORDER BY delivered_at, id)");
  }

  std::optional<NotificationDb> centre_;
  local_state::Connection store_ = testing_support::open_store();
};

TEST_F(NotificationPoller, the_first_poll_reads_three_days_back_then_only_what_is_new) {
  centre().add(record(1, kNowSince2001 - 3 * kDay - 1));  // before the first window
  centre().add(record(2, kNowSince2001 - 3 * kDay + 1));
  centre().add(record(3, kNowSince2001 - 60.5));
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(stored_ids(), id(2) + " " + id(3));
  EXPECT_EQ(cursor(), "802007939.5");

  // Nothing new: nothing written, nothing emitted.
  EXPECT_EQ(poll(), 0u);
  centre().add(record(4, kNowSince2001 - 10));
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(stored_ids(), id(2) + " " + id(3) + " " + id(4));
  EXPECT_EQ(cursor(), "802007990");
}

TEST_F(NotificationPoller, bytes_that_are_not_utf8_are_stored_replaced_and_the_record_kept) {
  // The bundle id is a cell of the centre's own table; the title sits inside the property list,
  // whose XML form carries bytes as they are.
  centre().add(
      {"com.example.b\xff"
       "d",
       fixtures::uuid_bytes(1),
       fixtures::notification_plist(PlistFormat::xml, std::string("Caf\xe9 open"), nullopt,
                                    nullopt),
       kNowSince2001 - 100});
  ASSERT_EQ(poll(), 1u);
  EXPECT_EQ(testing_support::strict_utf8_failures(home.db_path(), {"notifications"}),
            std::vector<std::string>{});
  EXPECT_EQ(testing_support::scalar(store_,
                                    "SELECT bundle_id || ' / ' || app_name || ' / ' || title "
                                    "FROM notifications"),
            "com.example.b\xEF\xBF\xBD"
            "d / B\xEF\xBF\xBD"
            "d / Caf\xEF\xBF\xBD open");
}

TEST_F(NotificationPoller, records_already_stored_move_the_cursor_but_emit_nothing) {
  centre().add(record(1, kNowSince2001 - 100));
  EXPECT_EQ(poll(), 1u);
  ASSERT_TRUE(local_state::delete_setting(store_, "notif_last_delivered"));
  EXPECT_EQ(poll(), 0u);  // read again from three days back, all already stored
  EXPECT_EQ(cursor(), "802007900");
  // A cursor that is not a number reads the last three days again, and is then replaced.
  set("notif_last_delivered", "soon");
  EXPECT_EQ(poll(), 0u);
  EXPECT_EQ(cursor(), "802007900");
}

TEST_F(
    NotificationPoller,
    a_failed_ingest_keeps_the_cursor_at_the_last_stored_record_and_the_next_poll_stores_the_rest) {
  set("notif_last_delivered", "1000");
  centre().add(record(1, 2000));
  centre().add(record(2, 3000));
  centre().add(record(3, 3000));  // delivered together with the one that fails
  centre().add(record(4, 4000));
  testing_support::exec(
      store_, "CREATE TRIGGER refuse BEFORE INSERT ON notifications WHEN NEW.id = '" + id(3) +
                  "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(poll(), 1u);  // the failure is announced as well
  EXPECT_EQ(stored_ids(), id(1) + " " + id(2));
  // Not 3000: the record delivered at that time is not stored yet.
  EXPECT_EQ(cursor(), "2000");
  EXPECT_TRUE(log.count("notification ingest failed: ingest_notifications: disk says no"));

  testing_support::exec(store_, "DROP TRIGGER refuse");
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(stored_ids(), id(1) + " " + id(2) + " " + id(3) + " " + id(4));
  EXPECT_EQ(cursor(), "4000");
}

TEST_F(NotificationPoller,
       a_failed_batch_after_one_that_ended_at_a_shared_time_is_read_again_whole) {
  // One more than a batch: the last row of the first batch and the first of the second were
  // delivered at the same time, 1500.
  constexpr uint64_t kBatch = app::kNotificationBatch;
  set("notif_last_delivered", "1000");
  std::vector<fixtures::NotificationRecord> records;
  for (uint64_t n = 1; n <= kBatch + 100; ++n)
    records.push_back(record(n, 1000 + static_cast<double>(n == kBatch + 1 ? kBatch : n)));
  centre().add_all(records);
  // Whichever of the two comes second cannot be stored: the second batch fails at its first row.
  testing_support::exec(store_,
                        "CREATE TRIGGER refuse BEFORE INSERT ON notifications WHEN EXISTS "
                        "(SELECT 1 FROM notifications WHERE delivered_at = NEW.delivered_at) "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(testing_support::scalar(store_, "SELECT COUNT(*) FROM notifications"),
            std::to_string(kBatch));
  // Not 1500: a row delivered then is not stored yet.
  EXPECT_EQ(cursor(), std::to_string(1000 + kBatch - 1));

  testing_support::exec(store_, "DROP TRIGGER refuse");
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(testing_support::scalar(store_, "SELECT COUNT(*) FROM notifications"),
            std::to_string(kBatch + 100));
  EXPECT_EQ(cursor(), std::to_string(1000 + kBatch + 100));
}

TEST_F(NotificationPoller, a_failure_on_the_first_record_leaves_the_cursor_where_it_was) {
  centre().add(record(1, kNowSince2001 - 100));
  testing_support::exec(store_,
                        "CREATE TRIGGER refuse BEFORE INSERT ON notifications "
                        "BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_EQ(poll(), 1u);
  // The window's start is kept, so the next poll reads from the same place.
  EXPECT_EQ(cursor(), "801748800");
  EXPECT_EQ(stored_ids(), "");
}

TEST_F(NotificationPoller,
       records_far_ahead_of_the_clock_or_at_no_finite_time_do_not_stop_the_stream) {
  set("notif_last_delivered", "1000");
  centre().add(record(1, 2000));
  centre().add(record(2, kNowSince2001 + kDay - 1));  // within a day ahead: trusted
  centre().exec(
      "INSERT INTO record (app_id, uuid, data, delivered_date) SELECT app_id, x'ee', data, 1e300 "
      "FROM record WHERE rec_id = 1");
  centre().exec(
      "INSERT INTO record (app_id, uuid, data, delivered_date) SELECT app_id, x'ff', data, 9e999 "
      "FROM record WHERE rec_id = 1");
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(testing_support::scalar(store_, "SELECT COUNT(*) FROM notifications"), "4");
  EXPECT_EQ(cursor(), "802094399");
  // The far ones are read again at every poll, stored once, and announce nothing.
  EXPECT_EQ(poll(), 0u);
  centre().add(record(3, kNowSince2001 + kDay - 0.5));
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(cursor(), "802094399.5");
  EXPECT_EQ(
      testing_support::scalar(store_, "SELECT delivered_at FROM notifications WHERE id = 'ee'"),
      "2026-06-01T12:00:00.000Z");  // the time rule's text: the current time
}

TEST_F(NotificationPoller, a_failed_read_answers_its_error_and_writes_nothing) {
  auto polled = app::refresh_notifications_to_db(application);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "Notification Center DB not found at " +
                                NotificationDb::path_in_home(home.path() / "user").string() + ".");
  EXPECT_EQ(shell.event_count(), 0u);
  EXPECT_EQ(cursor(), nullopt);
}

TEST_F(NotificationPoller, the_stream_status_command_reports_the_database) {
  EXPECT_EQ(
      value("notification_stream_status"),
      (util::Json{{"available", false},
                  {"reason", "no notification database at " +
                                 NotificationDb::path_in_home(home.path() / "user").string()}}));
  centre();
  EXPECT_EQ(value("notification_stream_status"), (util::Json{{"available", true}}));
}

TEST_F(NotificationPoller, a_poisoned_store_lock_skips_the_poll_and_gives_thirty_seconds) {
  centre().add(record(1, kNowSince2001 - 100));
  set("notif_poll_seconds", "45");
  try {
    auto held = application.state<app::AppState>()->db.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(poll(), 0u);
  EXPECT_EQ(stored_ids(), "");
  EXPECT_EQ(app::notif_poll_seconds(application), 30u);
}

TEST_F(NotificationPoller, the_interval_setting_is_a_plain_number_of_at_least_three_seconds) {
  EXPECT_EQ(app::notif_poll_seconds(application), 30u);  // absent
  const std::pair<const char*, uint64_t> cases[] = {
      {"1", 3},
      {"0", 3},
      {"3", 3},
      {"4", 4},
      {"+45", 45},
      {"45", 45},
      {"abc", 30},
      {"-5", 30},
      {"", 30},
      {" 5", 30},
      {"5 ", 30},
      {"4.5", 30},
      {"18446744073709551616", 30},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& [text, seconds] : cases) {
    set("notif_poll_seconds", text);
    EXPECT_EQ(app::notif_poll_seconds(application), seconds) << '"' << text << '"';
  }
}

TEST(NotificationPollWait, is_at_most_one_day_so_a_huge_setting_never_wraps) {
  EXPECT_EQ(app::poll_wait(3, 1s), 3s);
  EXPECT_EQ(app::poll_wait(30, 1s), 30s);
  EXPECT_EQ(app::poll_wait(86400, 1s), 24h);
  EXPECT_EQ(app::poll_wait(86401, 1s), 24h);
  EXPECT_EQ(app::poll_wait(std::numeric_limits<uint64_t>::max(), 1s), 24h);
  EXPECT_EQ(app::poll_wait(std::numeric_limits<uint64_t>::max(), 1ms), 86400ms);
}

TEST(NotificationCursor, is_written_in_its_shortest_decimal_form_without_an_exponent) {
  const std::pair<double, const char*> cases[] = {
      {736000000, "736000000"},
      {736000000.5, "736000000.5"},
      {1e-7, "0.0000001"},
      {0, "0"},
      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
      {736000000.123456, "736000000.123456"},
  };
  for (const auto& [cursor, text] : cases) {
    EXPECT_EQ(app::cursor_text(cursor), text);
    EXPECT_EQ(app::parse_cursor(text), cursor) << text;
  }
  EXPECT_EQ(app::cursor_text(std::numeric_limits<double>::max()).size(), 309u);
  EXPECT_EQ(app::parse_cursor(app::cursor_text(std::numeric_limits<double>::denorm_min())),
            std::numeric_limits<double>::denorm_min());
}

TEST(NotificationCursor, a_stored_text_counts_only_when_it_is_a_finite_number) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"+5", 5},
      {"1e3", 1000},
      {"-7.5", -7.5},
      {".5", 0.5},
      {"736000000", 736000000},
      {"", nullopt},
      {"abc", nullopt},
      {" 5", nullopt},
      {"5 ", nullopt},
      {"+-5", nullopt},
      {"++5", nullopt},
      {"inf", nullopt},
      {"-infinity", nullopt},
      {"NaN", nullopt},
      {"1e400", nullopt},
      {"0x10", nullopt},
  };
  for (const auto& [text, cursor] : cases)
    EXPECT_EQ(app::parse_cursor(text), cursor) << '"' << text << '"';
}

// The thread with 10-ms seconds (a poll every 300 ms); each wait it asks for after a poll is told
// to the test.
class NotificationPollerThread : public testing_support::AppFixture {
 protected:
  NotificationPollerThread() {
    options.notifications.first_wait = 0ms;
    options.notifications.second = 10ms;
    options.notifications.on_interval = waits.hook();
  }
  // Waits until `count` polls in all have ended.
  size_t polls(size_t count) { return waits.wait_for(count).size(); }

  testing_support::RecordedWaits waits;
};

TEST_F(NotificationPollerThread, polls_again_after_each_interval) {
  EXPECT_EQ(polls(3), 3u);
}

TEST_F(NotificationPollerThread, a_failing_read_is_logged_once_and_again_when_the_failure_changes) {
  const std::string failed = "[notifications] notification read failed: ";
  const fs::path db = NotificationDb::path_in_home(home.path() / "user");
  const std::string missing = "Notification Center DB not found at " + db.string() + ".";
  size_t done = polls(3);
  EXPECT_EQ(log.count(failed + missing), 1u);

  // Readable now: nothing to tell.
  { NotificationDb centre(db); }
  done = polls(done + 2);
  EXPECT_EQ(log.count(failed), 1u);

  // Missing again, then something that is not a database: each told once.
  fs::remove(db);
  done = polls(done + 2);
  EXPECT_EQ(log.count(failed + missing), 2u);
  std::ofstream(db) << "not a database";
  polls(done + 2);
  EXPECT_EQ(log.count(failed), 3u);
}

// The largest setting in the store before the thread starts; the periodic synchronisation, with
// 2-ms minutes, serves as the clock that shows time passing.
class NotificationPollerLargestInterval : public NotificationPollerThread {
 protected:
  NotificationPollerLargestInterval() {
    options.sync.first_wait = 0ms;
    options.sync.minute = 2ms;
    options.sync.on_interval = sync_waits.hook();
    auto db = testing_support::open_store();
    EXPECT_TRUE(local_state::set_setting(db, "notif_poll_seconds", "18446744073709551615"));
  }

  testing_support::RecordedWaits sync_waits;
};

TEST_F(NotificationPollerLargestInterval,
       the_largest_interval_setting_waits_a_day_instead_of_spinning) {
  auto asked = waits.wait_for(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], 86400 * 10ms);  // a day of 10 ms
  // A wait that spun would end at once, and the next poll follow within milliseconds; four
  // waits of the synchronisation (an hour of 2 ms each) pass meanwhile.
  const size_t clock = sync_waits.wait_for(1).size();
  ASSERT_EQ(sync_waits.wait_for(clock + 4).size(), clock + 4);
  EXPECT_EQ(waits.wait_for(2, 0ms).size(), 1u);
}

TEST(NotificationStreamEndToEnd, a_record_written_while_the_application_runs_reaches_the_stream) {
  testing_support::TempHome home;
  const fs::path user = home.path() / "user";
  fs::create_directories(user);
  NotificationDb centre(NotificationDb::path_in_home(user));
  auto shell = testing_support::TestShellProcess::start(home.path().string(), user.string());
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->invoke("notification_stream_status")["value"],
            (util::Json{{"available", true}}));

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      notifications::kAppleEpochOffset;
  centre.add({"com.apple.MobileSMS", fixtures::uuid_bytes(42),
              fixtures::notification_plist(PlistFormat::xml, "Anna", nullopt, "Are you coming?"),
              now});
  // The first poll comes 8 s after start.
  auto event = shell->next_event("notifications-updated", 30s);
  ASSERT_FALSE(event.is_null());
  EXPECT_TRUE(event["data"].is_null());
  auto listed = shell->invoke("list_notifications");
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["id"], id(42));
  EXPECT_EQ(listed["value"][0]["appName"], "Messages");
  EXPECT_EQ(listed["value"][0]["title"], "Anna");
  EXPECT_EQ(listed["value"][0]["body"], "Are you coming?");
  EXPECT_EQ(shell->stop(), 0);
}

}  // namespace
