/*
 * Runs the notification reader against real SQLite files placed in a temporary home directory. The
 * fixture points HOME at that directory, a test writes records where the reader will look, and the
 * reader's rows or error come back for comparison. The tests cover the cursor, the fields of a
 * row, the records left out and the messages for an unusable database. The last two check the URI
 * through which a database file is opened, first as text and then by opening one.
 */
#include "sources/notifications.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "fixtures/notification_db.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using fixtures::NotificationDb;
using fixtures::PlistFormat;
using std::nullopt;

class NotificationReader : public testing::Test {
 protected:
  // The temporary home is a member, so it exists before this body runs even though it is declared
  // further down. HOME must be set before a test calls the reader.
  NotificationReader() { setenv("HOME", home.path().c_str(), 1); }

  fs::path db_path() const { return NotificationDb::path_in_home(home.path()); }

  // The ids of the records read after `after`, in order, or the error.
  std::string read(double after) {
    // Rows and errors both become a string so that one comparison covers either. An empty string
    // means success with no rows.
    auto rows = notifications::read_new_notifications(after);
    if (!rows) return "error: " + rows.error();
    std::string ids;
    for (const auto& row : *rows) ids += (ids.empty() ? "" : " ") + row.id;
    return ids;
  }

  // Leaves the uuid out so that ids take their readable fallback form: title "b" at 200.5 gives
  // "com.example.app|200|b".
  static fixtures::NotificationRecord record(const std::string& title, double delivered,
                                             const std::string& bundle = "com.example.app") {
    return {bundle, nullopt,
            fixtures::notification_plist(PlistFormat::binary, title, nullopt, nullopt), delivered};
  }

  testing_support::TempHome home;
};

// Records go in out of order, so the order of the result cannot come from insertion.
TEST_F(NotificationReader, reads_records_delivered_strictly_after_the_cursor_in_delivery_order) {
  NotificationDb db(db_path());
  db.add(record("c", 300));
  db.add(record("a", 100));
  db.add(record("b", 200.5));
  db.add(record("d", 300.25));
  EXPECT_EQ(
      read(0),
      "com.example.app|100|a com.example.app|200|b com.example.app|300|c com.example.app|300|d");
  EXPECT_EQ(
      read(100),
      "com.example.app|200|b com.example.app|300|c com.example.app|300|d");  // equal: excluded
  // The cursor is compared with the full time, not the whole seconds in the id: "c" and "d" both
  // show 300, yet only "d", at 300.25, is later than 300.
  EXPECT_EQ(read(300), "com.example.app|300|d");
  EXPECT_EQ(read(300.25), "");
}

TEST_F(NotificationReader, a_row_carries_every_field_of_its_record) {
  NotificationDb db(db_path());
  db.add({"com.apple.continuity.x", fixtures::uuid_bytes(7),
          fixtures::notification_plist(PlistFormat::xml, " Anna ", "Re: lunch", "See you"),
          736000000.5});
  auto rows = notifications::read_new_notifications(0);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const notifications::NotificationRow& row = rows->front();
  EXPECT_EQ(row.id, "0700000000000000a7a6a5a4a3a2a1a0");
  EXPECT_EQ(row.bundle_id, "com.apple.continuity.x");
  EXPECT_EQ(row.app_name, "iPhone");
  EXPECT_EQ(row.source, "iphone");
  EXPECT_EQ(row.title, "Anna");
  EXPECT_EQ(row.subtitle, "Re: lunch");
  EXPECT_EQ(row.body, "See you");
  EXPECT_EQ(row.delivered_at, "2024-04-28T12:26:40.000Z");
  // The text form of the time drops the half second, while this number keeps it and so can serve
  // as an exact cursor.
  EXPECT_EQ(row.delivered_seconds, 736000000.5);
}

TEST_F(NotificationReader, records_that_cannot_be_read_or_carry_no_text_are_left_out) {
  NotificationDb db(db_path());
  // Good records stand before and after the bad ones, which shows that a bad row is passed over
  // and does not end the read.
  db.add(record("kept", 1));
  db.add({"com.example.app", nullopt, nullopt, 2});                // no data
  db.add({"com.example.app", nullopt, "not a property list", 3});  // unparsable
  db.add({"com.example.app", nullopt,
          fixtures::notification_plist(PlistFormat::binary, " ", nullopt, nullopt), 4});
  db.add(record("also kept", 9));
  // Cells of another storage class: a text uuid, text data, a text time, an app without id.
  db.exec(
      "INSERT INTO record (app_id, uuid, data, delivered_date) SELECT app_id, 'text uuid', "
      "(SELECT data FROM record WHERE rec_id = 1), 5 FROM app");
  db.exec(
      "INSERT INTO record (app_id, data, delivered_date) SELECT app_id, 'text data', 6 FROM app");
  // SQLite sorts text after every number, so a comparison with the cursor in SQL would let 'soon'
  // through.
  db.exec(
      "INSERT INTO record (app_id, data, delivered_date) SELECT app_id, "
      "(SELECT data FROM record WHERE rec_id = 1), 'soon' FROM app");
  db.exec(
      "INSERT INTO app (app_id, identifier) VALUES (99, NULL);"
      "INSERT INTO record (app_id, data, delivered_date) SELECT 99, data, 8 FROM record WHERE "
      "rec_id = 1");
  EXPECT_EQ(read(0), "com.example.app|1|kept com.example.app|9|also kept");
}

TEST_F(NotificationReader, probes_report_a_missing_file_and_a_file_that_is_not_a_database) {
  // No record can be later than the largest double, so this read tests opening and querying
  // without returning rows.
  const double probe = std::numeric_limits<double>::max();
  EXPECT_EQ(read(probe), "error: Notification Center DB not found at " + db_path().string() + ".");
  EXPECT_EQ(notifications::notification_stream_status(),
            (util::Json{{"available", false},
                        {"reason", "no notification database at " + db_path().string()}}));

  fs::create_directories(db_path().parent_path());
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the read.
  std::ofstream(db_path())
      << "this is not a database, only some text that is long enough to be read";
  EXPECT_EQ(read(probe), "error: prepare failed: file is not a database");
  EXPECT_EQ(
      notifications::notification_stream_status(),
      (util::Json{{"available", false}, {"reason", "prepare failed: file is not a database"}}));

  // The text file has to go first so that the fixture can create a real database in its place,
  // which then lacks only the table the query needs.
  fs::remove(db_path());
  NotificationDb(db_path()).exec("DROP TABLE app");
  EXPECT_EQ(read(probe), "error: prepare failed: no such table: app");

  fs::remove(db_path());
  NotificationDb(db_path()).add(record("x", 1e300));
  EXPECT_EQ(read(probe), "");  // even a record far ahead is not after the largest time
  EXPECT_EQ(notifications::notification_stream_status(), (util::Json{{"available", true}}));
}

// In a URI "?" starts the parameters, "#" the fragment and "%" an escape, so these become %3f, %23
// and %25. Blanks and slashes stay as they are.
TEST(ImmutableUri, percent_encodes_what_would_end_the_path) {
  EXPECT_EQ(notifications::immutable_uri("/home/a b/db"), "file:/home/a b/db?immutable=1");
  EXPECT_EQ(notifications::immutable_uri("/x/100%?/#1/db"),
            "file:/x/100%25%3f/%231/db?immutable=1");
}

TEST(ImmutableUri, opens_the_file_it_names_even_with_those_characters_in_its_path) {
  testing_support::TempHome home;
  // Each piece would mislead an unencoded URI: "%41" would decode to "A", "?mode=rw" would be read
  // as a parameter and "#x" would be cut off.
  const fs::path path = home.path() / "odd %41?mode=rw#x" / "db";
  NotificationDb(path).add({"com.example.app", nullopt, "data", 1});
  // SQLite reads the name as a URI only with the URI flag; otherwise it would take it for a plain
  // file name.
  auto db = util::sqlite::Database::open(notifications::immutable_uri(path),
                                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  ASSERT_TRUE(db) << db.error();
  auto count = db->prepare("SELECT COUNT(*) FROM record");
  ASSERT_TRUE(count) << count.error();
  ASSERT_TRUE(*count->step());
  // The one record added above is found, so the URI led to that very file.
  EXPECT_EQ(*count->integer(0), 1);
}

}  // namespace
