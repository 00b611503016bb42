// The people directory and the merge finder on a large store (10,000 conversations, about 43,000
// people, groups of up to 250), against their definitions written out the direct way: the one
// statement that ranks everyone in SQL, and the finder that compares each named person with
// every later one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "fixtures/large_store.h"
#include "store/merges.h"
#include "store/people.h"
#include "store/statements.h"
#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::open_store;
using testing_support::TempHome;
using util::Json;

// The listing as one statement: every participation ranked per person, the previews and the last
// fields from ranks 1..3 and 1, the filter and the fixed order.
constexpr std::string_view kDirectListing = R"sql(
WITH ranked AS (
  SELECT ph.person_id AS person_id, c.platform AS platform, c.conversation_id AS conversation_id,
         c.name AS name, c.last_message_text AS last_message_text,
         c.last_activity_at AS last_activity_at,
         ROW_NUMBER() OVER (PARTITION BY ph.person_id ORDER BY c.last_activity_at DESC) AS rank
  FROM conversation_participants cp
  JOIN person_handles ph ON ph.id = cp.handle_id
  JOIN conversations c ON c.platform = cp.platform AND c.conversation_id = cp.conversation_id
  LEFT JOIN conversation_status cs
    ON cs.platform = cp.platform AND cs.conversation_id = cp.conversation_id
  WHERE cs.status IS NULL OR cs.status != 'excluded'
),
previews AS (
  SELECT person_id,
         json_group_array(json_object('platform', platform, 'name', name,
                                      'text', last_message_text, 'at', last_activity_at)) AS items
  FROM (SELECT person_id, platform, name, last_message_text, last_activity_at FROM ranked
        WHERE rank <= 3 ORDER BY person_id, rank)
  GROUP BY person_id
)
SELECT p.id, p.display_name, COUNT(DISTINCT h.id) AS handle_count, GROUP_CONCAT(DISTINCT h.platform),
       p.contact_record_id, p.designation, r.last_message_text, r.last_activity_at, r.platform,
       r.conversation_id, r.name, pv.items
FROM people p
LEFT JOIN person_handles h ON h.person_id = p.id
LEFT JOIN ranked r ON r.person_id = p.id AND r.rank = 1
LEFT JOIN previews pv ON pv.person_id = p.id
WHERE ?1 = 'all' OR p.contact_record_id IS NOT NULL OR p.designation IN ('contact', 'important')
   OR r.person_id IS NOT NULL
GROUP BY p.id
ORDER BY CASE WHEN p.contact_record_id IS NOT NULL OR p.designation IN ('contact', 'important')
              THEN 0 ELSE 1 END,
         CASE WHEN p.display_name IS NOT NULL THEN 0 ELSE 1 END,
         r.last_activity_at IS NULL, r.last_activity_at DESC,
         handle_count DESC
)sql";

// A summary as JSON with the two lists whose order is free sorted: the previews and the
// platforms.
Json comparable(const Json& summary) {
  Json person = summary;
  // Previews are compared as dumped text, which gives them an order to sort by; both sides of a
  // comparison pass through here, so both hold strings instead of objects.
  std::vector<std::string> previews;
  for (const Json& preview : summary["previews"]) previews.push_back(preview.dump());
  std::sort(previews.begin(), previews.end());
  person["previews"] = previews;
  if (summary["platforms"].is_string()) {
    std::vector<std::string> platforms;
    std::string text = summary["platforms"].get<std::string>();
    // Splits at commas, with min turning a missing comma into the end of the text. For "wa,x" the
    // first round takes "wa" and sets start to 3, the second takes "x" and sets start to 5, past
    // the size of 4, which ends the loop.
    for (size_t start = 0; start <= text.size();) {
      size_t comma = std::min(text.find(',', start), text.size());
      platforms.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    std::sort(platforms.begin(), platforms.end());
    person["platforms"] = platforms;
  }
  return person;
}

// The rank keys of a summary: (unpinned, unnamed, no time, time, handles), where a smaller tuple
// comes first and the time and the handles count downwards.
struct Keys {
  bool unpinned;
  bool unnamed;
  bool timeless;
  std::string time;
  int64_t handles;
};

Keys keys_of(const Json& p) {
  const bool pinned = !p["contactRecordId"].is_null() ||
                      (p["designation"].is_string() &&
                       (p["designation"] == "contact" || p["designation"] == "important"));
  // The flags are negated so that false, the smaller value, marks the person who comes first. The
  // empty time is a filler: strictly_before looks at times only when both sides have one or both
  // lack one.
  return {!pinned, p["displayName"].is_null(), p["lastActivityAt"].is_null(),
          p["lastActivityAt"].is_string() ? p["lastActivityAt"].get<std::string>() : "",
          p["handleCount"].get<int64_t>()};
}

// The first differing key decides, so a pinned person without a name still precedes an unpinned
// one with a name. Equal keys give false in both directions, which leaves tied people free to
// stand in either order.
bool strictly_before(const Keys& a, const Keys& b) {
  if (a.unpinned != b.unpinned) return !a.unpinned;
  if (a.unnamed != b.unnamed) return !a.unnamed;
  if (a.timeless != b.timeless) return !a.timeless;
  if (a.time != b.time) return a.time > b.time;
  return a.handles > b.handles;
}

// The store is copied in before the connection opens it.
class LargeStore : public testing::Test {
 protected:
  TempHome home;
  // Members are initialised in declaration order, so this must stay between home and db. The comma
  // expression runs the install for its effect and stores true. Destruction goes the other way,
  // closing the connection before the temporary home goes.
  bool installed = (fixtures::install_large_store(home.path()), true);
  Connection db = open_store();
};

TEST_F(LargeStore, listing_matches_the_single_statement_for_both_filters) {
  for (const char* filter : {"all", "primary"}) {
    SCOPED_TRACE(filter);
    auto direct = read_rows(
        db, kListLabels, kDirectListing,
        [](const util::sqlite::Statement& row) -> util::Result<Json> {
          // Each read takes the next column, and a braced list is evaluated left to right, so the
          // reads must follow the SELECT list: eleven summary columns here, then the previews as
          // the twelfth.
          RowReader read(row);
          PersonSummary p{read.text(),          read.optional_text(),    read.integer(),
                          read.optional_text(), read.optional_integer(), read.optional_text(),
                          read.optional_text(), read.optional_text(),    read.optional_text(),
                          read.optional_text(), read.optional_text(),    {}};
          // NULL for a person with no conversation left after the exclusion filter, because the
          // previews come from a LEFT JOIN.
          auto items = read.optional_text();
          Json person = to_json(p);
          if (items)
            for (const Json& item : Json::parse(*items)) person["previews"].push_back(item);
          return read.finish(std::move(person));
        },
        std::string(filter));
    ASSERT_TRUE(direct) << direct.error();
    // The limit lies above the number of people in the store, so nothing is cut off and the sizes
    // can be compared.
    auto listed = list_people(db, 100'000, filter);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), direct->size());
    if (std::string(filter) == "all") {
      EXPECT_GT(listed->size(), 40'000u);
    }

    // Contents are matched by id and the order is checked separately, because people with equal
    // rank keys may come out differently in the two listings.
    std::map<std::string, Json> expected;
    for (const Json& person : *direct) expected.emplace(person["id"], comparable(person));
    std::optional<Keys> previous;
    for (const PersonSummary& person : *listed) {
      const Json current = to_json(person);
      auto want = expected.find(person.id);
      ASSERT_NE(want, expected.end()) << person.id;
      ASSERT_EQ(comparable(current), want->second) << person.id;
      const Keys keys = keys_of(current);
      if (previous) {
        // Checking neighbours is enough, since the key order is transitive.
        ASSERT_FALSE(strictly_before(keys, *previous)) << person.id;
      }
      previous = keys;
    }
  }
}

TEST_F(LargeStore, a_limited_listing_is_the_head_of_the_whole_one) {
  auto whole = list_people(db, 100'000, "primary");
  // Comparing ids position by position is stricter than the rank check: ties must also fall the
  // same way under both limits.
  auto head = list_people(db, 1000, "primary");
  ASSERT_TRUE(whole && head);
  ASSERT_EQ(head->size(), 1000u);
  for (size_t i = 0; i < head->size(); ++i) EXPECT_EQ((*head)[i].id, (*whole)[i].id) << i;
}

// The finder's definition: each named person, in reading order, against every later one.
std::vector<MergePair> direct_pairs(Connection& db, size_t limit) {
  // Earlier and later in a pair mean the order in which these rows come back, so the finder has to
  // agree with it.
  auto named = read_rows(
      db, kListLabels,
      "SELECT id, display_name FROM people WHERE display_name IS NOT NULL AND trim(display_name) "
      "!= ''",
      [](const util::sqlite::Statement& row) -> util::Result<std::pair<std::string, std::string>> {
        return std::pair{*row.text(0), *row.text(1)};
      });
  EXPECT_TRUE(named);
  std::vector<std::optional<std::pair<std::string, std::string>>> keys;
  // A person without a merge key still gets an empty slot, which keeps keys[i] in step with
  // (*named)[i].
  for (const auto& person : *named) keys.push_back(merge_key(person.second));
  std::vector<MergePair> pairs;
  for (size_t i = 0; i < keys.size() && pairs.size() < limit; ++i) {
    // Two empty optionals compare equal, so without this skip all keyless people would pair up.
    // Three people A, B and C sharing a key give (A,B), (A,C), (B,C); a limit of 2 stops after
    // (A,C), which is why both loops test it.
    if (!keys[i]) continue;
    for (size_t j = i + 1; j < keys.size() && pairs.size() < limit; ++j)
      if (keys[j] == keys[i]) pairs.push_back({(*named)[i].first, (*named)[j].first});
  }
  return pairs;
}

TEST_F(LargeStore, merge_pairs_are_those_of_comparing_each_with_every_later_person) {
  for (size_t limit : {size_t{1}, size_t{50}, size_t{3000}}) {
    auto pairs = suggest_person_merges(db, limit);
    ASSERT_TRUE(pairs) << pairs.error();
    auto want = direct_pairs(db, limit);
    ASSERT_EQ(pairs->size(), want.size()) << limit;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*pairs)[i].earlier, want[i].earlier) << limit << " " << i;
      EXPECT_EQ((*pairs)[i].later, want[i].later) << limit << " " << i;
    }
  }
}

TEST_F(LargeStore, the_merge_box_offers_listed_people_and_does_not_repeat_itself) {
  auto first = commands::list_merge_suggestions(db);
  ASSERT_TRUE(first) << first.error();
  const auto& offered = (*first)["suggestions"];
  ASSERT_EQ(offered.size(), 50u);
  auto pairs = suggest_person_merges(db, 50);
  ASSERT_TRUE(pairs);
  // Each person offered must be among the first 5000 of the full listing, and must carry the same
  // summary there.
  auto everyone = list_people(db, 5000, "all");
  ASSERT_TRUE(everyone);
  std::map<std::string, Json> listed;
  for (const PersonSummary& person : *everyone) listed.emplace(person.id, to_json(person));
  for (const auto& entry : offered)
    for (const char* side : {"a", "b"}) {
      // A side may be null, in which case there is no summary to compare.
      if (entry[side].is_null()) continue;
      auto want = listed.find(entry[side]["id"].get<std::string>());
      ASSERT_NE(want, listed.end());
      EXPECT_EQ(comparable(Json::parse(entry[side].dump())), comparable(want->second));
    }
  // With nothing changed in between, the second answer must be the same text, including the order
  // of the suggestions.
  auto again = commands::list_merge_suggestions(db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), first->dump());
}

}  // namespace
}  // namespace local_state
