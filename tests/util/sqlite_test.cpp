/*
 * Checks the SQLite wrapper from typed column reads and binding to error texts, nested write
 * transactions and the reuse of prepared statements. The usual path is to open a Database, prepare
 * a statement, bind its values and run it, or step it to a row and read columns by a zero-based
 * index. Reads return a Result, so a wrong storage class is an error and not a silent conversion.
 * All but the last test use a database in memory; the last needs a file that two connections can
 * share.
 */
#include "util/sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

using util::sqlite::Database;

// Each call gives a new, empty database, since SQLite keeps a separate one for every connection to
// ":memory:". The Database is moved out of the Result that open returned, so the caller owns the
// connection.
Database memory_db() {
  auto db = Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// Column v has no declared type, so SQLite stores each value in the class it was written in. With
// a declared type some of these rows could be converted on insert and would no longer test what
// they name.
TEST(Sqlite, typed_reads_refuse_other_storage_classes) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec(
      "CREATE TABLE t (v); INSERT INTO t VALUES ('x'), (5), (2.5), (NULL), (x'00ff'), (x'')"));
  // Ordering by rowid gives the rows in the order of insertion, which the table of expectations
  // below has to match line by line.
  auto select = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  struct Expect {
    bool text, optional_text, integer, optional_integer, real, blob, optional_blob;
  } rows[] = {
      {true, true, false, false, false, false, false},   // 'x'
      {false, false, true, true, true, false, false},    // 5 (an integer reads as a real)
      {false, false, false, false, true, false, false},  // 2.5
      {false, true, false, true, false, false, true},    // NULL
      {false, false, false, false, false, true, true},   // x'00ff'
      {false, false, false, false, false, true, true},   // x'' (an empty blob is still a blob)
  };
  for (const auto& expect : rows) {
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->text(0).has_value(), expect.text);
    EXPECT_EQ(select->optional_text(0).has_value(), expect.optional_text);
    // There are two layers here: the outer one says whether the class was accepted, the inner one
    // whether there was a value. For NULL the outer is filled and the inner empty; for 5 the outer
    // holds an error.
    auto in_place = select->optional_text_view(0);
    EXPECT_EQ(in_place.has_value(), expect.optional_text);
    if (in_place) {
      EXPECT_EQ(in_place->has_value(), !select->is_null(0));
      if (*in_place) {
        EXPECT_EQ(std::string(**in_place), *select->text(0));
      }
    }
    EXPECT_EQ(select->integer(0).has_value(), expect.integer);
    EXPECT_EQ(select->optional_integer(0).has_value(), expect.optional_integer);
    EXPECT_EQ(select->real(0).has_value(), expect.real);
    EXPECT_EQ(select->blob_view(0).has_value(), expect.blob);
    EXPECT_EQ(select->optional_blob_view(0).has_value(), expect.optional_blob);
  }
  // Stepping past the sixth and last row is a success whose value is false, not an error.
  EXPECT_FALSE(*select->step());
}

TEST(Sqlite, utf8_text_replaces_what_a_writer_stored_that_is_not_utf8) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  // SQLite stores the bytes of a TEXT value as it is given them, valid or not.
  struct Case {
    std::string stored, read;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xe2\x82", "cut \xEF\xBF\xBD"},
      {"surrogate \xed\xa0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xc0\xaf", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  auto insert = db.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert);
  for (const Case& c : cases)
    ASSERT_TRUE(insert->bind(c.stored).and_then([&] { return insert->run(); }));
  // These two follow the cases as the last rows, and are read after the loop below.
  ASSERT_TRUE(db.exec("INSERT INTO t (v) VALUES (NULL), (x'ff')"));

  auto select = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  for (const Case& c : cases) {
    ASSERT_TRUE(*select->step());
    // text gives back the stored bytes unchanged, so the repair happens in utf8_text on reading
    // and the stored value stays as it was written.
    EXPECT_EQ(*select->text(0), c.stored);
    EXPECT_EQ(*select->utf8_text(0), c.read) << c.stored;
    EXPECT_EQ(*select->optional_utf8_text(0), c.read) << c.stored;
  }
  ASSERT_TRUE(*select->step());
  // NULL is an error for the plain read and an empty optional for the other; a BLOB is refused
  // even by the optional one.
  EXPECT_FALSE(select->utf8_text(0));
  EXPECT_EQ(*select->optional_utf8_text(0), std::nullopt);
  ASSERT_TRUE(*select->step());
  EXPECT_FALSE(select->optional_utf8_text(0)) << "a BLOB is not text";
}

TEST(Sqlite, blobs_bind_and_read_back_byte_for_byte) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  // The length is given because the second byte is a zero, at which a plain C string would end
  // after "a".
  const std::string bytes("a\0b\xff", 4);
  auto insert = db.prepare("INSERT INTO t VALUES (?1)");
  // The Blob wrapper makes the value bind as a BLOB, which the typeof check below confirms.
  // and_then runs the insert only if the binding succeeded.
  ASSERT_TRUE(insert->bind(util::sqlite::Blob{bytes}).and_then([&] { return insert->run(); }));
  auto select = db.prepare("SELECT v, typeof(v) FROM t");
  ASSERT_TRUE(select && *select->step());
  EXPECT_EQ(*select->blob_view(0), bytes);
  EXPECT_EQ(*select->text(1), "blob");
}

TEST(Sqlite, type_error_names_the_column_and_both_classes) {
  Database db = memory_db();
  auto select = db.prepare("SELECT 5 AS value");
  ASSERT_TRUE(select && *select->step());
  EXPECT_EQ(select->text(0).error(),
            "Invalid column type Integer at index: 0, name: value (expected Text)");
}

TEST(Sqlite, binds_by_position_and_rebinds) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert);
  std::optional<std::string> absent;
  // The quote and the semicolon are bound as data and so are never parsed as SQL. The number,
  // 1099511627776, needs more than 32 bits, so a binding that narrowed it would show. An empty
  // optional is stored as NULL.
  ASSERT_TRUE(insert->bind("it's; DROP TABLE t", int64_t{1} << 40, absent).and_then([&] {
    return insert->run();
  }));
  // The same statement takes new types on its second use: the second value was an integer before
  // and is a real now.
  ASSERT_TRUE(insert->bind(std::string("two"), 2.5, std::optional<std::string>("c")).and_then([&] {
    return insert->run();
  }));
  auto select = db.prepare("SELECT a, b, c FROM t ORDER BY rowid");
  // Column b holds an integer in the first row and a real in the second; reading both with real
  // works because integers are accepted there, and to_string then prints six decimals.
  auto rows = util::sqlite::collect(*select, [](auto& s) -> util::Result<std::string> {
    auto a = s.text(0);
    auto c = s.optional_text(2);
    if (!a || !c) return util::fail("bad row");
    return *a + "|" + std::to_string(*s.real(1)) + "|" + c->value_or("NULL");
  });
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::string>{"it's; DROP TABLE t|1099511627776.000000|NULL",
                                             "two|2.500000|c"}));
}

TEST(Sqlite, errors_carry_sqlites_message) {
  Database db = memory_db();
  EXPECT_EQ(db.prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
  ASSERT_TRUE(db.exec("CREATE TABLE t (k PRIMARY KEY)"));
  auto insert = db.prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(insert->run());
  // The statement has no parameters, so bind is called with no values before it runs again. The
  // second run meets the key that the first one stored.
  EXPECT_EQ(insert->bind().and_then([&] { return insert->run(); }).error(),
            "UNIQUE constraint failed: t.k");
}

TEST(Sqlite, write_transaction_rolls_back_unless_committed_and_nests_as_a_savepoint) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  {
    auto outer = util::sqlite::WriteTransaction::begin(db);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    {
      auto inner = util::sqlite::WriteTransaction::begin(db);
      ASSERT_TRUE(inner);
      ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    }  // inner left without commit: only its row goes
    {
      auto inner = util::sqlite::WriteTransaction::begin(db);
      ASSERT_TRUE(db.exec("INSERT INTO t VALUES (3)"));
      // Committing the inner transaction keeps row 3 only as part of the outer one, which is still
      // open and could yet undo it.
      ASSERT_TRUE(inner->commit());
    }
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_FALSE(db.in_transaction());
  auto select = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(*select->step());
  // Row 2 went with the inner transaction that was left uncommitted, without harming row 1 before
  // it or row 3 after it.
  EXPECT_EQ(*select->text(0), "1,3");
  {
    // This one is begun with no other open, so leaving the block undoes the whole delete and both
    // rows are there again.
    auto dropped = util::sqlite::WriteTransaction::begin(db);
    ASSERT_TRUE(db.exec("DELETE FROM t"));
  }
  auto count = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(*count->integer(0), 2);
}

}  // namespace

namespace {

// A statement its user is done with is kept for the next prepare of its text, reset: it holds
// no lock on the file (another connection can change the schema, which a reader's lock would
// keep it from in a rollback journal), and used again it reads the schema as it stands then.
TEST(Sqlite, a_statement_kept_for_its_next_prepare_holds_no_lock_and_reads_the_schema_anew) {
  testing_support::TempHome home;
  const std::string path = (home.path() / "kept.db").string();
  auto db = Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2)"));
  // At the end of each pass the statement goes out of use while still on its first row of two, so
  // it has not been reset by running to its end. The second pass prepares the same text again.
  for (int use = 0; use < 2; ++use) {
    auto select = db->prepare("SELECT * FROM t");
    ASSERT_TRUE(select) << select.error();
    ASSERT_TRUE(*select->step());  // left on its first row
    EXPECT_EQ(select->column_count(), 1);
  }
  auto other = Database::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other) << other.error();
  // This is the check for a leftover lock: a read still open on the first connection would make
  // this schema change fail.
  ASSERT_TRUE(other->exec("ALTER TABLE t ADD COLUMN b DEFAULT 'x'"));

  // The text is the same as in the loop, where it had one column. The count is read after the step
  // because SQLite recompiles a statement for a changed schema when it is stepped.
  auto select = db->prepare("SELECT * FROM t");
  ASSERT_TRUE(select) << select.error();
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(select->column_count(), 2);
  // The row was stored before column b existed, so its value comes from the column's default.
  EXPECT_EQ(*select->text(1), "x");
}

}  // namespace
