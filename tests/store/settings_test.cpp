/*
 * Checks the store's key and value settings, the source labels kept among them under a key prefix,
 * and two functions that turn setting text into numbers. The Settings tests run against an opened
 * store, while the number rules are plain calls on optional strings.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

TEST(Settings, absent_empty_and_replaced_values) {
  TempHome home;
  auto db = open_store();
  // A missing key is a success that holds nullopt, which callers can tell apart from a stored
  // empty string.
  EXPECT_EQ(*local_state::get_setting(db, "draft_tone"), std::nullopt);
  ASSERT_TRUE(local_state::set_setting(db, "draft_tone", ""));
  EXPECT_EQ(*local_state::get_setting(db, "draft_tone"), "");
  ASSERT_TRUE(local_state::set_setting(db, "draft_tone", "warm"));
  EXPECT_EQ(*local_state::get_setting(db, "draft_tone"), "warm");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM settings"), "1");
}

TEST(Settings, a_null_value_written_by_another_program_is_an_error_and_left_out_of_lists) {
  TempHome home;
  auto db = open_store();
  exec(db,
       "INSERT INTO settings (key, value) VALUES ('source_label:p1', NULL), "
       "('source_label:p2', 'Work')");
  auto value = local_state::get_setting(db, "source_label:p1");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().starts_with("get_setting: Invalid column type Null")) << value.error();
  EXPECT_EQ(util::dump_compact(*local_state::list_source_labels(db)), R"({"p2":"Work"})");
}

TEST(Settings, source_labels_by_prefix_with_likes_looser_matches_kept_whole) {
  TempHome home;
  auto db = open_store();
  EXPECT_EQ(util::dump_compact(*local_state::list_source_labels(db)), "{}");
  ASSERT_TRUE(local_state::set_source_label(db, "p1", "Home"));
  ASSERT_TRUE(local_state::set_source_label(db, "", "Unnamed"));
  // In LIKE an underscore matches any character and ASCII letters match in either case, so the
  // 'SOURCE_LABEL:q' and 'sourceXlabel:r' keys are found too. They lack the exact prefix and stay
  // whole. A repeated prefix is removed each time, which leaves "x".
  exec(db,
       "INSERT INTO settings (key, value) VALUES "
       "('source_label:source_label:x', 'twice'),"
       "('SOURCE_LABEL:q', 'upper'),"
       "('sourceXlabel:r', 'wildcard'),"
       "('source_labels', 'no colon')");
  EXPECT_EQ(
      util::dump_compact(*local_state::list_source_labels(db)),
      R"({"":"Unnamed","SOURCE_LABEL:q":"upper","p1":"Home","sourceXlabel:r":"wildcard","x":"twice"})");
}

TEST(SettingNumbers, interval_and_poll_rules) {
  struct Case {
    std::optional<std::string> value;
    uint64_t interval;
    uint64_t poll;
  } cases[] = {
      {std::nullopt, 60, 30},
      {"4", 60, 4},
      {"5", 5, 5},
      {"+10", 10, 10},
      {"0", 60, 3},
      {"3", 60, 3},
      {"abc", 60, 30},
      {" 10", 60, 30},
      {"10 ", 60, 30},
      {"-5", 60, 30},
      {"7.5", 60, 30},
      {"+", 60, 30},
      {"++5", 60, 30},
      {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
      {"18446744073709551616", 60, 30},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_state::sync_interval_minutes_from(c.value), c.interval)
        << c.value.value_or("(absent)");
    EXPECT_EQ(local_state::notif_poll_seconds_from(c.value), c.poll)
        << c.value.value_or("(absent)");
  }
}

}  // namespace
