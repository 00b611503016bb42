/*
 * Checks how people are matched by name, merged into one another and offered to the user as merge
 * suggestions. The store tests open a store in a temporary home, put rows in by plain SQL, call
 * one function and read the tables back by SQL. A name becomes a key, people who share a key form
 * a pair, and syncing turns pairs into suggestion rows whose subject is the ordered pair of ids.
 * That subject is what later runs look up, so a pair already pending or refused is not queued
 * twice. The command tests then check the JSON answered from those rows.
 */
#include "store/merges.h"

#include <gtest/gtest.h>

#include "store/person_merge.h"
#include "store/suggestions.h"
#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

using Key = std::optional<std::pair<std::string, std::string>>;

// Words are split at Unicode spaces too, and a word without any letter is skipped before the first
// and last are taken. "Ann 2" therefore has the single word "ann", which serves as both first and
// last, while "Dr." counts because it has letters and keeps its full stop. A name with no such
// word has no key and can match nobody, not even another such name.
TEST(MergeKey, takes_first_and_last_lower_cased_words_that_have_a_letter) {
  struct Case {
    const char* name;
    Key key;
  };
  const Case cases[] = {
      {"Ann Marie Lee", Key({"ann", "lee"})},
      {"  ANN\u00a0\u2003lee ", Key({"ann", "lee"})},
      {"Ann", Key({"ann", "ann"})},
      {"Ann 2", Key({"ann", "ann"})},
      {"Dr. Ann -- Lee 42", Key({"dr.", "lee"})},
      {"ÉMILE Zoë", Key({"émile", "zoë"})},
      {"İlker", Key({"i\u0307lker", "i\u0307lker"})},  // full lower-casing
      {"123 ---", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_key(c.name), c.key) << c.name;
}

// The ids are sorted before joining, so a pair found in either order gives the same suggestion
// subject.
TEST(MergeKey, pair_key_puts_the_smaller_id_first) {
  EXPECT_EQ(pair_key({"person:b", "person:a"}), "person:a|person:b");
  EXPECT_EQ(pair_key({"person:a", "person:b"}), "person:a|person:b");
}

// The values are pasted into the statement as SQL, so a caller passes whole quoted tuples of id,
// name and contact id, with NULL spelled out.
void people(Connection& db, const std::string& values) {
  exec(db, "INSERT INTO people (id, display_name, contact_record_id) VALUES " + values);
}

// The target has no name and takes "Ann Lee" from the person merged into it. The person 'bare'
// takes no part in the merge but has neither a handle nor a contact, so the clean-up after the
// merge deletes it.
TEST(MergePeople, moves_handles_identifiers_and_name_then_removes_orphans) {
  TempHome home;
  auto db = open_store();
  people(db, "('from', 'Ann Lee', 5), ('into', NULL, NULL), ('bare', 'Nobody', NULL)");
  exec(db,
       "UPDATE people SET designation = 'important' WHERE id = 'from';"
       "INSERT INTO person_handles (id, person_id, platform) VALUES ('x:1', 'from', 'x'), ('x:2', "
       "'from', 'x'),"
       " ('x:3', 'into', 'x');"
       "INSERT INTO person_identifiers (kind, value, person_id) VALUES ('email', 'a@x', 'from'), "
       "('phone', '+1', 'from')");
  ASSERT_TRUE(commands::merge_people(db, "from", "into"));
  // A NULL joined with || makes the whole text NULL, which group_concat skips; coalesce keeps a
  // person without a name visible here.
  EXPECT_EQ(
      scalar(db, "SELECT group_concat(id || '=' || coalesce(display_name, 'NULL')) FROM people"),
      "into=Ann Lee");
  // Two handles come from 'from' and one was there already.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM person_handles WHERE person_id = 'into'"), "3");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM person_identifiers WHERE person_id = 'into'"), "2");
}

TEST(MergePeople, keeps_the_remaining_persons_own_name) {
  TempHome home;
  auto db = open_store();
  people(db, "('from', 'Ann Lee', NULL), ('into', 'Annie', NULL), ('empty', '', NULL)");
  // The person 'empty' needs a handle to outlive the orphan removal of the first merge, since it
  // is the target of the second.
  exec(db,
       "INSERT INTO person_handles (id, person_id, platform) VALUES ('x:1', 'from', 'x'), ('x:2', "
       "'into', 'x'),"
       " ('x:3', 'empty', 'x')");
  ASSERT_TRUE(merge_people(db, "from", "into"));
  EXPECT_EQ(scalar(db, "SELECT display_name FROM people WHERE id = 'into'"), "Annie");
  // An empty name counts as none.
  people(db, "('from2', 'Bea', NULL)");
  exec(db, "INSERT INTO person_handles (id, person_id, platform) VALUES ('x:4', 'from2', 'x')");
  ASSERT_TRUE(merge_people(db, "from2", "empty"));
  EXPECT_EQ(scalar(db, "SELECT display_name FROM people WHERE id = 'empty'"), "Bea");
}

// The two calls differ in the clean-up. Merging a person into itself returns before it, so
// 'orphan' is still counted; an unknown source has nothing to move but goes on to the clean-up,
// which leaves 'p' alone because of its handle.
TEST(MergePeople, into_itself_changes_nothing_and_a_missing_from_still_removes_orphans) {
  TempHome home;
  auto db = open_store();
  people(db, "('p', 'P', NULL), ('orphan', 'O', NULL)");
  exec(db, "INSERT INTO person_handles (id, person_id, platform) VALUES ('x:1', 'p', 'x')");
  ASSERT_TRUE(merge_people(db, "p", "p"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM people"), "2");
  ASSERT_TRUE(merge_people(db, "missing", "p"));
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM people"), "p");
}

TEST(MergePeople, into_a_person_without_a_row_fails_and_changes_nothing) {
  TempHome home;
  auto db = open_store();
  people(db, "('from', 'Ann', 9), ('orphan', 'O', NULL)");
  exec(db, "INSERT INTO person_handles (id, person_id, platform) VALUES ('x:1', 'from', 'x')");
  // The target has to exist before anything is moved, or the handle would point at a person
  // without a row. Even the orphan stays, which shows that the clean-up did not run either.
  auto merged = merge_people(db, "from", "ghost");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "Cannot merge into ghost: no such person");
  // The inner query sorts the ids because group_concat by itself promises no order.
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM (SELECT id FROM people ORDER BY id)"),
            "from,orphan");
  EXPECT_EQ(scalar(db, "SELECT person_id FROM person_handles"), "from");
}

TEST(PersonMergeSuggestions, pairs_follow_reading_order_and_the_limit) {
  TempHome home;
  auto db = open_store();
  // Case and repeated spaces do not matter, so p1 to p4 share the key (ann, lee). 'solo' and
  // 'ann2' share (ann, ann), 'solo2' ends in "lees" and has no partner, and 'digits' and 'blank'
  // have no key at all.
  people(db,
         "('p1', 'Ann Lee', NULL), ('p2', 'ann marie lee', NULL), ('p3', 'ANN LEE', NULL), ('p4', "
         "'Ann  Lee', NULL),"
         "('solo', 'Ann', NULL), ('solo2', 'Ann Lees', NULL), ('digits', '42', NULL), ('blank', '  "
         " ', NULL),"
         "('ann2', 'Ann 2', NULL)");
  // The limit counts pairs, not people, and keeps the first ones in order.
  auto two = suggest_person_merges(db, 2);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].earlier + "+" + (*two)[0].later, "p1+p2");
  EXPECT_EQ((*two)[1].earlier + "+" + (*two)[1].later, "p1+p3");

  auto all = suggest_person_merges(db, 100);
  ASSERT_TRUE(all);
  std::vector<std::string> got;
  for (const auto& p : *all) got.push_back(p.earlier + "+" + p.later);
  // Four people with one key give 4 * 3 / 2 = 6 pairs, and the (ann, ann) key adds one. 'solo'
  // precedes 'ann2' as it was inserted first, although its id sorts after.
  EXPECT_EQ(got, (std::vector<std::string>{"p1+p2", "p1+p3", "p1+p4", "p2+p3", "p2+p4", "p3+p4",
                                           "solo+ann2"}));
}

TEST(PersonMergeSuggestions, sync_adds_each_pair_once_and_never_brings_back_a_rejected_one) {
  TempHome home;
  auto db = open_store();
  // 'person:b' is inserted before 'person:a', so reading order and id order disagree and the test
  // can tell which of them a field follows.
  people(db,
         "('person:b', 'Ann Lee', NULL), ('person:a', 'ann lee', NULL), ('c1', 'Bo Yi', NULL), "
         "('c2', 'Bo Yi', 4)");
  exec(db,
       "INSERT INTO person_handles (id, person_id, platform) VALUES ('slack:1', 'person:b', "
       "'slack'),"
       " ('x:1', 'person:b', 'x'), ('x:2', 'person:a', 'x'), ('x:3', 'c2', 'x')");

  auto first = sync_person_merge_suggestions(db, 50);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 2u);
  // Both pairs are still pending, so the second run finds their subjects and adds nothing.
  auto second = sync_person_merge_suggestions(db, 50);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);

  auto pending = list_suggestions(db, std::nullopt);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  std::map<std::string, Suggestion> by_subject;
  for (const auto& s : *pending) by_subject[*s.subject_ref] = s;
  const Suggestion& ann = by_subject.at("person:a|person:b");
  // In the proposal, aName is the name of 'person:b', which is intoId, and bName that of
  // 'person:a', which is fromId. The letters a and b must not be read as from and into.
  EXPECT_EQ(ann.type, "merge_person");
  EXPECT_EQ(ann.subject_kind, std::optional<std::string>("person"));
  EXPECT_EQ(ann.confidence, std::optional<double>(0.7));
  EXPECT_EQ(ann.source, "kavor");
  EXPECT_EQ(
      ann.proposed_json,
      std::optional<std::string>(
          R"({"aName":"Ann Lee","bName":"ann lee","fromId":"person:a","intoId":"person:b"})"));
  // The platforms are joined in no fixed order, so both orders pass. They are the two of
  // 'person:b', the earlier person.
  const std::string platforms = ann.rationale.value_or("");
  EXPECT_TRUE(platforms == "Same name (Ann Lee) across slack,x" ||
              platforms == "Same name (Ann Lee) across x,slack")
      << platforms;
  // Only the later person is linked to a contact, so it remains; the earlier has no handle.
  const Suggestion& bo = by_subject.at("c1|c2");
  EXPECT_EQ(bo.proposed_json,
            std::optional<std::string>(
                R"({"aName":"Bo Yi","bName":"Bo Yi","fromId":"c1","intoId":"c2"})"));
  // The list is empty although 'c2' has a handle on 'x', because the platforms are those of the
  // earlier person.
  EXPECT_EQ(bo.rationale, std::optional<std::string>("Same name (Bo Yi) across "));

  ASSERT_TRUE(resolve_suggestion(db, ann.id, "reject"));
  ASSERT_TRUE(resolve_suggestion(db, bo.id, "done"));
  auto third = sync_person_merge_suggestions(db, 50);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 1u);  // the pair marked done is proposed again, the rejected one is not
  // The rejected row stays in the table, and its presence is what keeps the pair from being queued
  // again.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM suggestions WHERE subject_ref = 'person:a|person:b'"),
            "1");
}

TEST(PersonMergeSuggestions, a_suppressed_pair_is_not_proposed_again) {
  TempHome home;
  auto db = open_store();
  people(db, "('a', 'Ann Lee', NULL), ('b', 'Ann Lee', NULL)");
  // The row is found by its type and by the subject 'a|b', the form that pair_key gives, so a
  // change to that form would let refused pairs return.
  exec(db,
       "INSERT INTO suggestions (id, type, subject_ref, status) VALUES ('s', 'merge_person', "
       "'a|b', 'suppressed')");
  EXPECT_EQ(sync_person_merge_suggestions(db, 50).value(), 0u);
}

// Listing syncs first, which is where the third entry comes from. A row of any type is offered if
// its proposal holds two ids as text, so 'link_contact' is in while broken JSON and numeric ids
// are left out. The order follows falling confidence: 0.9, 0.8, then 0.7 for the synced pair.
TEST(MergeCommands, list_merge_suggestions_offers_every_pending_proposal_that_names_two_people) {
  TempHome home;
  auto db = open_store();
  people(db, "('a', 'Ann Lee', NULL), ('b', 'Ann Lee', NULL)");
  exec(db,
       "INSERT INTO suggestions (id, type, proposed_json, rationale, confidence, status) VALUES "
       "('s_other', 'link_contact', '{\"fromId\":\"a\",\"intoId\":\"b\"}', 'by hand', 0.9, "
       "'pending'),"
       "('s_gone', 'merge_person', '{\"fromId\":\"gone1\",\"intoId\":\"gone2\"}', NULL, 0.8, "
       "'pending'),"
       "('s_broken', 'merge_person', 'not json', NULL, 0.85, 'pending'),"
       "('s_numbers', 'merge_person', '{\"fromId\":1,\"intoId\":2}', NULL, 0.85, 'pending')");
  auto listed = commands::list_merge_suggestions(db);
  ASSERT_TRUE(listed) << listed.error();
  const auto& entries = (*listed)["suggestions"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["id"], "s_other");
  EXPECT_EQ(entries[0]["a"]["id"], "a");
  EXPECT_EQ(entries[0]["b"]["id"], "b");
  EXPECT_EQ(entries[0]["rationale"], "by hand");
  EXPECT_EQ(entries[1]["id"], "s_gone");
  // Ids that no longer have a person still give an entry, with null in place of each person.
  EXPECT_TRUE(entries[1]["a"].is_null());
  EXPECT_TRUE(entries[1]["b"].is_null());
  EXPECT_TRUE(entries[1]["rationale"].is_null());
  EXPECT_EQ(entries[2]["rationale"], "Same name (Ann Lee) across ");  // the synced pair
  std::vector<std::string> keys;
  // The answer carries these four keys and no others, so the row's type and confidence stay inside
  // the store.
  for (const auto& [key, value] : entries[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "id", "rationale"}));
}

TEST(MergeCommands, suggest_person_merges_answers_pairs_of_listed_people) {
  TempHome home;
  auto db = open_store();
  people(db, "('a', 'Ann Lee', NULL), ('b', 'Ann Lee', NULL)");
  // Unlike the listing command, this one computes the pairs afresh and answers them without
  // syncing, so the suggestions table stays empty.
  auto answer = commands::suggest_person_merges(db);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["suggestions"].size(), 1u);
  EXPECT_EQ((*answer)["suggestions"][0]["a"]["id"], "a");
  EXPECT_EQ((*answer)["suggestions"][0]["b"]["displayName"], "Ann Lee");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM suggestions"), "0");  // nothing is queued
}

}  // namespace
}  // namespace local_state
