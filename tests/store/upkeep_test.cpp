// An upkeep pass runs again exactly when something may have given it work: a write by any
// connection (ours or an outside program's) to a row that a pass reads, a change of the schema,
// a run that changed rows or stopped early; a connection in a transaction always runs it.
#include "store/upkeep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_home.h"

namespace {

using local_state::Upkeep;
using testing_support::exec;
using testing_support::open_store;

// A pass that counts its runs and does what the case tells it. The sender-name pass is one that
// an opening never runs, so the openings of a test leave its record alone.
struct CountingPass {
  int runs = 0;
  bool complete = true;
  std::string write;  // SQL the pass runs on its connection, or nothing
  Upkeep which = Upkeep::sender_names;

  bool run_on(local_state::Connection& db) {
    return local_state::run_upkeep(db, which, [&] {
      ++runs;
      if (!write.empty()) exec(db, write);
      return complete;
    });
  }
};

util::sqlite::Database outside_connection(const testing_support::TempHome& home) {
  auto db = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db) << db.error();
  (void)db->set_busy_timeout(5'000);
  return std::move(*db);
}

TEST(Upkeep, a_quiet_pass_is_skipped_until_some_connection_writes_what_it_reads) {
  struct Case {
    const char* name;
    std::function<void(testing_support::TempHome&, local_state::Connection&)> between;
    bool runs_again;
  };
  const Case cases[] = {
      {"nothing happens", [](auto&, auto&) {}, false},
      {"a read by another connection",
       [](auto& home, auto&) {
         auto other = outside_connection(home);
         exec(other, "SELECT COUNT(*) FROM people");
       },
       false},
      {"an outside program commits",
       [](auto& home, auto&) {
         auto other = outside_connection(home);
         exec(other, "INSERT INTO people (id, display_name) VALUES ('person:x', '123')");
       },
       true},
      {"the pass's own connection commits",
       [](auto&, auto& db) {
         exec(db, "INSERT INTO people (id, display_name) VALUES ('person:y', '456')");
       },
       true},
      {"another connection of ours writes a handle",
       [](auto&, auto&) {
         auto other = open_store();
         exec(other, "INSERT INTO person_handles (id, person_id, platform) VALUES ('h', 'p', 'x')");
       },
       true},
      {"a write to a table no pass reads",
       [](auto&, auto&) {
         auto other = open_store();
         exec(other, "INSERT INTO settings (key, value) VALUES ('k', 'v')");
       },
       false},
      {"an outside program adds a column",
       [](auto& home, auto&) {
         auto other = outside_connection(home);
         exec(other, "ALTER TABLE settings ADD COLUMN x TEXT");
       },
       true},
      {"an outside program writes a message",
       [](auto& home, auto&) {
         auto other = outside_connection(home);
         exec(other,
              "INSERT INTO messages (platform, conversation_id, message_id) "
              "VALUES ('x', 'c', 'm')");
       },
       true},
      {"an outside statement changes no row",
       [](auto& home, auto&) {
         auto other = outside_connection(home);
         exec(other, "UPDATE people SET display_name = 'x' WHERE id = 'nobody'");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    auto db = open_store();
    CountingPass pass;
    ASSERT_TRUE(pass.run_on(db));
    ASSERT_TRUE(pass.run_on(db));
    ASSERT_EQ(pass.runs, 1) << "a second pass with nothing written in between is skipped";
    c.between(home, db);
    ASSERT_TRUE(pass.run_on(db));
    EXPECT_EQ(pass.runs, c.runs_again ? 2 : 1);
    // Once it has run quietly, it is skipped again.
    ASSERT_TRUE(pass.run_on(db));
    EXPECT_EQ(pass.runs, c.runs_again ? 2 : 1);
  }
}

TEST(Upkeep, a_pass_that_changed_rows_or_stopped_early_runs_again) {
  testing_support::TempHome home;
  auto db = open_store();

  CountingPass writing{.write = "INSERT OR IGNORE INTO settings (key, value) VALUES ('w', 'v')",
                       .which = Upkeep::opaque_names};
  // The opening's own passes ran quietly; a write makes their records stale.
  exec(db, "INSERT INTO people (id) VALUES ('person:stale')");
  writing.run_on(db);
  writing.write.clear();
  writing.run_on(db);
  EXPECT_EQ(writing.runs, 2) << "the first run changed a row";
  writing.run_on(db);
  EXPECT_EQ(writing.runs, 2) << "the second run changed nothing";

  CountingPass stopped{.complete = false, .write = {}};
  EXPECT_FALSE(stopped.run_on(db));
  EXPECT_FALSE(stopped.run_on(db));
  EXPECT_EQ(stopped.runs, 2) << "a pass that did not reach its end is not skipped";
  stopped.complete = true;
  stopped.run_on(db);
  stopped.run_on(db);
  EXPECT_EQ(stopped.runs, 3);
}

TEST(Upkeep, each_pass_keeps_its_own_record) {
  testing_support::TempHome home;
  auto db = open_store();
  exec(db, "INSERT INTO people (id) VALUES ('person:stale')");
  CountingPass participants{.write = {}, .which = Upkeep::participants};
  CountingPass names;
  participants.run_on(db);
  participants.run_on(db);
  names.run_on(db);
  EXPECT_EQ(participants.runs, 1);
  EXPECT_EQ(names.runs, 1) << "the participant pass running quietly says nothing about the names";
}

TEST(Upkeep, a_connection_inside_a_transaction_or_with_a_running_statement_always_runs_the_pass) {
  testing_support::TempHome home;
  auto db = open_store();
  CountingPass pass;
  pass.run_on(db);

  exec(db, "BEGIN");
  exec(db, "INSERT INTO people (id, display_name) VALUES ('person:t', '789')");
  pass.run_on(db);
  EXPECT_EQ(pass.runs, 2) << "the transaction's own rows are not committed yet";
  exec(db, "COMMIT");

  pass.run_on(db);  // runs for the commit, and is quiet
  auto reading = db.prepare("SELECT id FROM people");
  ASSERT_TRUE(reading);
  ASSERT_TRUE(*reading->step());
  {
    auto other = outside_connection(home);
    exec(other, "INSERT INTO people (id, display_name) VALUES ('person:u', '000')");
  }
  pass.run_on(db);
  EXPECT_EQ(pass.runs, 4) << "a running statement reads an older snapshot";
}

TEST(Upkeep, a_store_made_again_under_the_same_path_is_a_new_file) {
  testing_support::TempHome home;
  CountingPass pass;
  {
    auto db = open_store();
    pass.run_on(db);
    pass.run_on(db);
  }
  testing_support::make_store_again(home);
  auto db = open_store();
  pass.run_on(db);
  EXPECT_EQ(pass.runs, 2);
}

TEST(Upkeep, a_store_in_memory_runs_every_pass) {
  auto db = util::sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db);
  CountingPass pass;
  pass.run_on(*db);
  pass.run_on(*db);
  EXPECT_EQ(pass.runs, 2);
}

}  // namespace
