// The sender-name repair reads only the senders whose updates can change a row; on random stores
// it must leave exactly what running both updates for every sender leaves, and count the same.
#include <gtest/gtest.h>

#include <random>

#include "store/identity.h"
#include "support/temp_home.h"

namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;

// Every named, non-opaque sender in the repair's own order, both updates each.
int64_t row_by_row(local_state::Connection& db) {
  auto select = db.prepare(
      "SELECT platform, sender_id, sender_name FROM (SELECT DISTINCT platform, sender_id, "
      "sender_name "
      "FROM messages WHERE sender_id IS NOT NULL AND sender_name IS NOT NULL AND TRIM(sender_name) "
      "!= '')");
  std::vector<std::array<std::string, 3>> senders;
  while (*select->step()) senders.push_back({*select->text(0), *select->text(1), *select->text(2)});
  auto name_handle = db.prepare(
      "UPDATE person_handles SET display_name = ?2, updated_at = datetime('now') WHERE id = ?1 "
      "AND (display_name IS NULL OR display_name = '' OR display_name = platform_user_id)");
  auto name_person = db.prepare(
      "UPDATE people SET display_name = ?2, updated_at = datetime('now') "
      "WHERE id = (SELECT person_id FROM person_handles WHERE id = ?1) AND contact_record_id IS "
      "NULL "
      "AND (display_name IS NULL OR display_name = '' OR display_name = ?3)");
  int64_t changed = 0;
  for (const auto& [platform, sender_id, name] : senders) {
    if (local_state::is_opaque_display_name(name)) continue;
    std::string handle_id = platform + ":" + sender_id;
    (void)name_handle->bind(handle_id, name).and_then([&] { return name_handle->run(); });
    changed += db.changes();
    (void)name_person->bind(handle_id, name, sender_id).and_then([&] {
      return name_person->run();
    });
    changed += db.changes();
  }
  return changed;
}

std::string names(local_state::Connection& db) {
  return scalar(
      db,
      "SELECT group_concat(x, ',') FROM (SELECT 'h:' || id || '=' || ifnull(display_name, 'NULL') "
      "AS x "
      "FROM person_handles UNION ALL SELECT 'p:' || id || '=' || ifnull(display_name, 'NULL') "
      "FROM people ORDER BY 1)");
}

void fill(local_state::Connection& db, std::mt19937& random) {
  // Few ids and names, so senders collide, names equal other senders' ids, and opaque, empty and
  // NULL names are common.
  const std::vector<std::string> values = {"a",     "b", "c", "Ann",   "Bo",
                                           "12345", " ", "",  "x@lid", "b"};
  auto pick = [&](size_t n) { return values[random() % n]; };
  auto name_or_null = [&] {
    return random() % 4 == 0 ? std::string("NULL") : "'" + pick(values.size()) + "'";
  };
  for (int p = 0; p < 4; ++p)
    exec(db, "INSERT INTO people (id, display_name, contact_record_id) VALUES ('P" +
                 std::to_string(p) + "', " + name_or_null() + ", " +
                 (random() % 5 == 0 ? "7" : "NULL") + ")");
  for (const char* id : {"a", "b", "c", "Ann"})
    if (random() % 5 != 0)
      exec(db, std::string("INSERT INTO person_handles (id, person_id, platform, platform_user_id, "
                           "display_name) "
                           "VALUES ('slack:") +
                   id + "', 'P" + std::to_string(random() % 4) + "', 'slack', '" + pick(4) + "', " +
                   name_or_null() + ")");
  for (int m = 0; m < 12; ++m)
    exec(db,
         "INSERT INTO messages (platform, conversation_id, message_id, sender_id, sender_name) "
         "VALUES "
         "('slack', 'c', 'm" +
             std::to_string(m) + "', '" + pick(4) + "', " + name_or_null() + ")");
}

TEST(SenderNameRepairModel, reading_only_the_senders_that_can_change_a_row_changes_nothing_else) {
  std::mt19937 random(20261216);
  // The same random store twice: the repair runs on one, the row-by-row model on the other. Both
  // stores are emptied before each round (a new store per round costs more than the round).
  testing_support::TempHome home;
  auto db = open_store();
  testing_support::TempHome model_home;
  auto model = open_store();
  for (int round = 0; round < 300; ++round) {
    std::mt19937 again = random;
    for (local_state::Connection* store : {&db, &model})
      exec(*store, "DELETE FROM people; DELETE FROM person_handles; DELETE FROM messages;");
    fill(db, random);
    fill(model, again);
    auto repaired = local_state::repair_people_names_from_messages(db);
    ASSERT_TRUE(repaired) << repaired.error();
    int64_t expected = row_by_row(model);
    ASSERT_EQ(names(db), names(model)) << "round " << round;
    ASSERT_EQ(*repaired, expected) << "round " << round;
  }
}

}  // namespace
