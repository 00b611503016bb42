/*
 * Adds social profiles to address-book databases made for the test and reads the rows back with
 * plain SQL. The clock is set by hand before a write whose unique id is compared, because that id
 * is worked out from the time. A write names its source by index and its owner by record id, and
 * the refusals check both, along with a full key range and errors raised by SQLite itself. After
 * most refusals the tables are counted again, to show that no row was left behind.
 */
#include "sources/addressbook_write.h"

#include <gtest/gtest.h>

#include <regex>

#include "sources/address_book_home.h"

namespace contacts {
namespace {

using testing_support::AddressBookHome;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono;

// Summed in the time point's own 128-bit count, so seconds far past 64 bits of nanoseconds do
// not overflow on the way.
util::time::TimePoint at(std::int64_t seconds, std::int64_t nanoseconds) {
  return util::time::TimePoint(std::chrono::seconds(seconds)) +
         std::chrono::nanoseconds(nanoseconds);
}

TEST(SocialProfileUniqueId, follows_the_generator_for_a_set_clock) {
  EXPECT_EQ(social_profile_unique_id(at(0, 0)), "BF081174-6D9B-48C7-A09B-4FD2063D341E");
  EXPECT_EQ(social_profile_unique_id(at(1'700'000'000, 123'456'789)),
            "94EFF9CF-4C34-42CE-8DFA-0AA435443FA5");
  // The layout of a random (version 4) UUID in capitals: the third group starts with 4 and the
  // fourth with 8, 9, A or B.
  const std::regex layout("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (std::int64_t n : {1, 2, 999'999'999, 123})
    EXPECT_TRUE(std::regex_match(social_profile_unique_id(at(n * 7919, n)), layout)) << n;
}

TEST(AddSocialProfile, writes_one_row_with_the_constant_columns) {
  AddressBookHome home;
  auto source = home.source("A");
  source.record(5, "Ann");
  // The same instant as in the generator test above, so the row must carry the same id. The second
  // write moves the clock and so gets the other id.
  util::time::set_now_for_tests(at(0, 0));

  // Both kinds of quote are in the user name because either could end a literal if the name were
  // pasted into a statement. The last two values are the owner's record id and the source index.
  AddSocialProfileParams params{"instagram", "ann.o'neil \"x\"", std::nullopt, 5, 0};
  EXPECT_EQ(add_social_profile(params).value(),
            "Added instagram profile @ann.o'neil \"x\" to contact 5");
  params.url = "https://example.com/ann";
  util::time::set_now_for_tests(at(1'700'000'000, 123'456'789));
  EXPECT_TRUE(add_social_profile(params));

  EXPECT_EQ(
      source.rows("SELECT Z_PK, Z_ENT, Z_OPT, ZOWNER, ZORDERINGINDEX, ZSERVICENAME, ZUSERNAME, "
                  "ZURLSTRING, ZUNIQUEID FROM ZABCDSOCIALPROFILE ORDER BY Z_PK"),
      (Rows{{"1", "29", "1", "5", "0", "instagram", "ann.o'neil \"x\"", "NULL",
             "BF081174-6D9B-48C7-A09B-4FD2063D341E"},
            {"2", "29", "1", "5", "0", "instagram", "ann.o'neil \"x\"", "https://example.com/ann",
             "94EFF9CF-4C34-42CE-8DFA-0AA435443FA5"}}));
}

TEST(AddSocialProfile, takes_the_next_key_after_the_largest) {
  AddressBookHome home;
  auto source = home.source("A");
  source.record(5, "Ann").exec(
      "INSERT INTO ZABCDSOCIALPROFILE (Z_PK, ZOWNER, ZUSERNAME) VALUES (41, 5, 'a')");
  EXPECT_TRUE(add_social_profile({"x", "ann", std::nullopt, 5, 0}));
  // The new key is the largest one plus one, 41 + 1 = 42, even though the keys below 41 are free.
  EXPECT_EQ(source.rows("SELECT MAX(Z_PK) FROM ZABCDSOCIALPROFILE"), (Rows{{"42"}}));

  // No key is left after the largest integer.
  source.exec(
      "INSERT INTO ZABCDSOCIALPROFILE (Z_PK, ZOWNER, ZUSERNAME) VALUES (9223372036854775807, 5, "
      "'b')");
  // The largest key is now the greatest signed 64-bit number, and one more would overflow. The
  // count stays at three: 41, 42 and that last one.
  EXPECT_EQ(add_social_profile({"x", "ann", std::nullopt, 5, 0}).error(),
            "Failed to insert social profile: no free social-profile key");
  EXPECT_EQ(source.rows("SELECT COUNT(*) FROM ZABCDSOCIALPROFILE"), (Rows{{"3"}}));
}

TEST(AddSocialProfile, refuses_an_unknown_source_or_owner_and_writes_nothing) {
  AddressBookHome home;
  auto first = home.source("A");
  first.record(5, "Ann");
  auto second = home.source("B");

  // The two sources have the indexes 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(add_social_profile({"x", "ann", std::nullopt, 5, 2}).error(),
            "Invalid source_index: 2");
  // Contact 5 is in source 0, but the owner is looked for in the source that was named.
  EXPECT_EQ(add_social_profile({"x", "ann", std::nullopt, 5, 1}).error(), "Contact 5 not found");
  EXPECT_EQ(first.rows("SELECT COUNT(*) FROM ZABCDSOCIALPROFILE"), (Rows{{"0"}}));
  EXPECT_EQ(second.rows("SELECT COUNT(*) FROM ZABCDSOCIALPROFILE"), (Rows{{"0"}}));
  // Nothing was created for the index past the sources.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(home.sources_folder()))
    ++entries;
  EXPECT_EQ(entries, 2);

  // The source and the owner are right here, so it is the insert itself that fails, and the
  // trigger's text follows the prefix.
  first.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON ZABCDSOCIALPROFILE BEGIN SELECT RAISE(ABORT, 'locked "
      "by its owner'); END");
  EXPECT_EQ(add_social_profile({"x", "ann", std::nullopt, 5, 0}).error(),
            "Failed to insert social profile: locked by its owner");

  second.exec("DROP TABLE ZABCDSOCIALPROFILE");
  // With the owner in place, the missing table is the one thing left that can fail.
  second.record(5, "Bo");
  EXPECT_EQ(add_social_profile({"x", "bo", std::nullopt, 5, 1}).error(),
            "no such table: ZABCDSOCIALPROFILE");
}

}  // namespace
}  // namespace contacts
