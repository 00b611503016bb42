/*
 * Checks the people store by seeding a store with plain SQL rows and comparing what the library
 * calls answer. Each test creates its TempHome before opening the store, so the connection is
 * destroyed first when the test ends. Directory inserts the people, handles, conversations and
 * participants, and raw statements add messages or states it cannot express. Some tests call both
 * the typed functions and the commands:: functions, whose answers are JSON, so ordering and the
 * exact output shape are covered together.
 */
#include "store/people.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

// A small directory written with plain SQL: people, their handles, conversations and who takes
// part in them.
struct Directory {
  // Borrowed, not owned: the connection must outlive the Directory.
  Connection& db;

  // The id is quoted here, but the other arguments are spliced in as SQL expressions. Callers
  // therefore pass NULL bare and text with its own quotes, as in "'Ann'"; a bare Ann would be read
  // as a column name.
  void person(const std::string& id, const std::string& name_sql,
              const std::string& record_sql = "NULL", const std::string& designation_sql = "NULL") {
    exec(db, "INSERT INTO people (id, display_name, contact_record_id, designation) VALUES ('" +
                 id + "', " + name_sql + ", " + record_sql + ", " + designation_sql + ")");
  }
  // Both extra arguments must start with a comma and name the same number of columns and values,
  // because they are appended directly after the three fixed ones.
  void handle(const std::string& id, const std::string& person,
              const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The platform is the part before the first colon, so "slack:old" gives "slack". An id without
    // a colon would become its own platform, since substr then takes the whole string.
    const std::string platform = id.substr(0, id.find(':'));
    exec(db, "INSERT INTO person_handles (id, person_id, platform" + extra_columns + ") VALUES ('" +
                 id + "', '" + person + "', '" + platform + "'" + extra_values + ")");
  }
  // activity_sql is an SQL expression like the name in person(), while handles are full handle ids
  // including the platform prefix. The last message text contains the id, so a summary reading
  // "last in c2" reveals which conversation it came from. No rows are added to messages; tests
  // that need a thread insert those themselves.
  void conversation(const std::string& platform, const std::string& id,
                    const std::string& activity_sql, const std::vector<std::string>& handles,
                    const std::string& name = "") {
    exec(db,
         "INSERT INTO conversations (platform, conversation_id, name, last_activity_at, "
         "last_message_text) "
         "VALUES ('" +
             platform + "', '" + id + "', '" + (name.empty() ? id : name) + "', " + activity_sql +
             ", 'last in " + id + "')");
    // Participants are what tie a conversation to a person: conversation to handle here, then
    // handle to person through person_handles.
    for (const std::string& handle : handles)
      exec(
          db,
          "INSERT INTO conversation_participants (platform, conversation_id, handle_id) VALUES ('" +
              platform + "', '" + id + "', '" + handle + "')");
  }
  void status(const std::string& platform, const std::string& id, const std::string& status) {
    exec(db, "INSERT INTO conversation_status (platform, conversation_id, status) VALUES ('" +
                 platform + "', '" + id + "', '" + status + "')");
  }
};

// Reduces summaries to their ids in the order given, so one comparison checks both membership and
// ranking.
std::vector<std::string> ids(const std::vector<PersonSummary>& people) {
  std::vector<std::string> out;
  for (const auto& p : people) out.push_back(p.id);
  return out;
}

TEST(PeopleListing, an_empty_store_answers_no_people_and_zero_counts) {
  TempHome home;
  auto db = open_store();
  auto answer =
      commands::db_list_people(db, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(util::dump_compact(*answer), R"({"matched":0,"namedTotal":0,"people":[],"total":0})");
}

// Each person differs in what should decide their place. The designated person without a name
// still comes ahead of named people, and unnamed_recent comes last although its 2025 conversation
// is the newest of all.
TEST(PeopleListing, ranks_linked_and_designated_first_then_named_then_activity_then_handles) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("important_unnamed", "NULL", "NULL", "'important'");
  d.person("linked", "'Linked'", "7");
  d.person("named_old", "'Old'");
  d.person("named_new", "'New'");
  // Neither quiet person has a conversation, so the handle count decides: two handles come before
  // one. The two-handle person is inserted first as well.
  d.person("named_quiet_two", "'Quiet two'");
  d.person("named_quiet_one", "'Quiet one'");
  d.person("unnamed_recent", "NULL");
  // An empty string is not NULL. This person ranks among the named ones, placed by the 2023
  // activity, and is one of the six in namedTotal.
  d.person("empty_name", "''");
  d.handle("slack:old", "named_old");
  d.handle("slack:new", "named_new");
  d.handle("slack:q1", "named_quiet_two");
  d.handle("x:q2", "named_quiet_two");
  d.handle("slack:q3", "named_quiet_one");
  d.handle("slack:u", "unnamed_recent");
  d.handle("slack:e", "empty_name");
  d.conversation("slack", "c_old", "'2024-01-01'", {"slack:old"});
  d.conversation("slack", "c_new", "'2024-06-01'", {"slack:new"});
  d.conversation("slack", "c_u", "'2025-01-01'", {"slack:u"});
  d.conversation("slack", "c_e", "'2023-01-01'", {"slack:e"});

  auto all = list_people(db, 100, "all");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"linked", "important_unnamed", "named_new",
                                                 "named_old", "empty_name", "named_quiet_two",
                                                 "named_quiet_one", "unnamed_recent"}));
  // People with handles but no conversation leave the primary listing unless linked or designated.
  auto primary = list_people(db, 100, "primary");
  ASSERT_TRUE(primary);
  EXPECT_EQ(ids(*primary), (std::vector<std::string>{"linked", "important_unnamed", "named_new",
                                                     "named_old", "empty_name", "unnamed_recent"}));
  // The filter is matched by exact case: "All" is not "all" and gives the primary listing.
  auto capital = list_people(db, 100, "All");
  ASSERT_TRUE(capital);
  EXPECT_EQ(ids(*capital), ids(*primary));

  EXPECT_TRUE(list_people(db, 0, "all")->empty());
  EXPECT_TRUE(list_people(db, -1, "all")->empty());
  // The limit shortens only the people array. The counts still cover all eight, and namedTotal
  // leaves out the two people whose name is NULL.
  auto limited = commands::db_list_people(db, 2, std::string("all"), std::nullopt, std::nullopt);
  ASSERT_TRUE(limited);
  EXPECT_EQ((*limited)["people"].size(), 2u);
  EXPECT_EQ((*limited)["matched"], 8);
  EXPECT_EQ((*limited)["total"], 8);
  EXPECT_EQ((*limited)["namedTotal"], 6);
}

// The ids a command's listing answers, and how many people it matched.
std::string listed(Connection& db, std::optional<int64_t> limit, const std::string& filter,
                   std::optional<std::string> search, std::optional<int64_t> offset) {
  // A failure is returned as text, so the comparison in the caller prints the error instead of the
  // test reading a missing value.
  auto answer = commands::db_list_people(db, limit, filter, search, offset);
  if (!answer) return "error: " + answer.error();
  std::string out;
  // Each id brings its own trailing space, so a page reads "p0 p1 of 6" and an empty page is just
  // "of 6".
  for (const auto& person : (*answer)["people"]) out += person["id"].get<std::string>() + " ";
  return out + "of " + std::to_string((*answer)["matched"].get<int64_t>());
}

// The primary listing holds p0 to p5, the people with conversations, and "all" holds nine. Even
// numbers up to p6 are named Dmitri Young in some case, so that search matches four people in
// "all" but three in "primary".
TEST(PeopleListing, a_search_finds_names_past_the_limit_ignoring_case_and_pages_go_on_in_rank) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  // Ranked newest first: p0 (the newest) to p5; p6 has no conversation.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "p" + std::to_string(i);
    d.person(id, i % 2 == 0 ? "'Dmitri Young " + std::to_string(i) + "'"
                            : "'Ada " + std::to_string(i) + "'");
    d.handle("slack:" + id, id);
    // The day is 9 - i, running from 09 for p0 to 04 for p5, so a higher number means older
    // activity and a lower rank. The literal 0 before it relies on the day staying a single digit.
    d.conversation("slack", "c" + id, "'2024-01-0" + std::to_string(9 - i) + "'", {"slack:" + id});
  }
  d.person("p6", "'DMITRI YOUNG 6'");
  // Found by the search "öz", which needs case folding beyond ASCII. SQLite's built-in LIKE folds
  // only ASCII letters by default.
  d.person("p7", "'Ünal Öztürk'");
  d.person("p8", "NULL");
  struct Case {
    std::optional<int64_t> limit;
    std::string filter;
    std::optional<std::string> search;
    std::optional<int64_t> offset;
    std::string expected;
  };
  // The number after "of" counts matches before limit and offset are applied. An offset at or past
  // the end gives an empty page with the full count, and a negative one acts as zero. With a
  // search, the offset counts within the matches: offset 1 skips p0 and continues with p2, not p1.
  const Case cases[] = {
      {2, "primary", std::nullopt, std::nullopt, "p0 p1 of 6"},
      {2, "primary", std::nullopt, 2, "p2 p3 of 6"},
      {2, "primary", std::nullopt, 5, "p5 of 6"},
      {2, "primary", std::nullopt, 6, "of 6"},
      {2, "primary", std::nullopt, -3, "p0 p1 of 6"},
      {2, "all", std::nullopt, 99, "of 9"},
      // Beyond the first page, whatever the case of the name or the search.
      {1, "all", std::string("dmitri young"), std::nullopt, "p0 of 4"},
      {10, "all", std::string("dMITRI yOUNG"), 1, "p2 p4 p6 of 4"},
      {10, "primary", std::string("Young"), std::nullopt, "p0 p2 p4 of 3"},
      {10, "all", std::string("öz"), std::nullopt, "p7 of 1"},
      {10, "all", std::string("Nobody here"), std::nullopt, "of 0"},
      {10, "all", std::string(""), std::nullopt, "p0 p1 p2 p3 p4 p5 p6 p7 p8 of 9"},
  };
  for (const Case& c : cases) {
    // Names the failing row of the table in the output; an absent search is shown as "-" and an
    // absent offset as 0.
    SCOPED_TRACE(c.filter + " " + c.search.value_or("-") + " " +
                 std::to_string(c.offset.value_or(0)));
    EXPECT_EQ(listed(db, c.limit, c.filter, c.search, c.offset), c.expected);
  }
}

TEST(PeopleListing, excluded_conversations_do_not_count_and_summaries_carry_the_latest) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("ann", "'Ann'");
  d.person("bob", "'Bob'");
  d.person("nobody", "NULL");
  d.handle("slack:ann", "ann");
  d.handle("x:ann", "ann");
  d.handle("slack:bob", "bob");
  d.conversation("slack", "c1", "'2024-01-01'", {"slack:ann"});
  d.conversation("x", "c2", "'2024-05-01'", {"x:ann"});
  d.conversation("slack", "c3", "'2024-03-01'", {"slack:ann"});
  d.conversation("slack", "c4", "'2024-02-01'", {"slack:ann"});
  // Dated 2030, this would become the latest conversation of both people if it counted. It is
  // Bob's only one, so leaving it out also removes him from the primary listing.
  d.conversation("slack", "excluded", "'2030-01-01'", {"slack:ann", "slack:bob"});
  d.status("slack", "excluded", "excluded");
  d.status("slack", "c1", "done");

  auto primary = list_people(db, 100, "primary");
  ASSERT_TRUE(primary);
  EXPECT_EQ(ids(*primary), (std::vector<std::string>{"ann"}));

  auto all = list_people(db, 100, "all");
  ASSERT_TRUE(all);
  // An assert rather than an expect, because the code below indexes the first three entries and
  // relies on this order.
  ASSERT_EQ(ids(*all), (std::vector<std::string>{"ann", "bob", "nobody"}));
  const PersonSummary& ann = (*all)[0];
  EXPECT_EQ(ann.handle_count, 2);
  EXPECT_EQ(ann.last_conversation_id, std::optional<std::string>("c2"));
  EXPECT_EQ(ann.last_platform, std::optional<std::string>("x"));
  EXPECT_EQ(ann.last_message_text, std::optional<std::string>("last in c2"));
  // Four of Ann's conversations are not excluded, yet three previews are expected. The one left
  // out, c1, is both the oldest and marked done.
  ASSERT_EQ(ann.previews.size(), 3u);
  // Collected into a set because only which conversations are previewed matters here, not their
  // order.
  std::set<std::string> preview_names;
  for (const auto& p : ann.previews) preview_names.insert(p.name.value_or("?"));
  EXPECT_EQ(preview_names, (std::set<std::string>{"c2", "c3", "c4"}));

  const PersonSummary& bob = (*all)[1];
  EXPECT_FALSE(bob.last_conversation_id);
  EXPECT_TRUE(bob.previews.empty());
  const PersonSummary& nobody = (*all)[2];
  EXPECT_EQ(nobody.handle_count, 0);
  // Without handles the platform list is absent, not an empty string.
  EXPECT_FALSE(nobody.platforms);

  // Either order of the joined platforms is accepted, so callers should not depend on it.
  std::string platforms = ann.platforms.value_or("");
  EXPECT_TRUE(platforms == "slack,x" || platforms == "x,slack") << platforms;
  // Absent values are written as null instead of being dropped, and previews stay an empty array,
  // so readers find the same keys for a person without any counted conversation.
  util::Json json = to_json(bob);
  EXPECT_EQ(
      util::dump_compact(json),
      R"({"contactRecordId":null,"designation":null,"displayName":"Bob","handleCount":1,"id":"bob",)"
      R"("lastActivityAt":null,"lastConversationId":null,"lastConversationName":null,)"
      R"("lastMessageText":null,"lastPlatform":null,"platforms":"slack","previews":[]})");
}

// The x handle is inserted first but imessage is expected first, which shows the sorting by
// platform. An unknown person id gives an empty list, not an error.
TEST(PersonHandles, are_listed_by_platform_and_all_handles_are_listed) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("p", "'P'");
  d.handle("x:1", "p", ", email", ", 'a@b.c'");
  d.handle("imessage:2", "p", ", phone", ", '+1555'");
  // No people row exists for "other", yet its handle is still among the three that
  // list_all_handles returns.
  d.handle("slack:3", "other");
  auto handles = commands::db_get_person(db, "p");
  ASSERT_TRUE(handles);
  ASSERT_EQ(handles->size(), 2u);
  EXPECT_EQ((*handles)[0]["platform"], "imessage");
  EXPECT_EQ((*handles)[1]["email"], "a@b.c");
  EXPECT_EQ(commands::db_get_person(db, "missing")->size(), 0u);
  auto all = list_all_handles(db);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

// A message is expected as not from the user when its sender matches the person's handle id
// without the platform prefix, the user name or the display name. A sender matching none of these
// counts as from the user, so carl in message 5 gets true just like "me" in message 3.
TEST(PersonThread, from_me_follows_the_sender_rules) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("ann", "'Ann'");
  // The user name and display name set here are what messages 2, 4 and 6 are matched by.
  d.handle("whatsapp:ann1", "ann", ", username, display_name", ", 'annie', 'Ann A'");
  d.conversation("whatsapp", "group", "'2024'", {"whatsapp:ann1"});
  exec(db,
       "INSERT INTO messages (platform, conversation_id, message_id, sender_id, sender_name, "
       "timestamp) VALUES "
       "('whatsapp','group','1','ann1','Ann A','2024-01-01'),"    // the person by id
       "('whatsapp','group','2','annie',NULL,'2024-01-02'),"      // the person by user name
       "('whatsapp','group','3','me',NULL,'2024-01-03'),"         // the user
       "('whatsapp','group','4',NULL,'Ann A','2024-01-04'),"      // no sender id
       "('whatsapp','group','5','carl','Carl','2024-01-05'),"     // a third participant
       "('whatsapp','group','6','alias','Ann A','2024-01-06')");  // another id, the person's name
  auto thread = person_messages(db, "ann", 12);
  ASSERT_TRUE(thread) << thread.error();
  std::vector<std::pair<std::string, bool>> got;
  // Every message has a different date, so the timestamp identifies it in the expected list, which
  // runs newest first.
  for (const auto& m : thread->messages) got.emplace_back(*m.timestamp, m.from_me);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"2024-01-06", false},
                                                            {"2024-01-05", true},
                                                            {"2024-01-04", false},
                                                            {"2024-01-03", true},
                                                            {"2024-01-02", false},
                                                            {"2024-01-01", false}}));
}

TEST(PersonThread, merges_six_newest_per_conversation_newest_first_and_cuts_to_the_limit) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("ann", "'Ann'");
  d.handle("slack:ann", "ann");
  d.handle("x:ann", "ann");
  d.conversation("x", "cx", "'1'", {"x:ann"});
  d.conversation("slack", "ca", "'1'", {"slack:ann"});
  d.conversation("slack", "cb", "'1'", {"slack:ann"});
  d.status("slack", "cb", "excluded");  // excluded conversations stay in the thread
  // Eight messages go into each conversation, on days 3i, 3i + 1 and 3i + 2, so no two share a
  // date and the merged order is unambiguous. For i = 8 the days are 24, 25 and 26. The NULL time
  // sits on the first x message, which falls outside that conversation's six newest.
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) "
       "INSERT INTO messages (platform, conversation_id, message_id, sender_id, timestamp) "
       "SELECT 'slack', 'ca', 'a' || i, 'ann', printf('2024-01-%02d', i * 3) FROM n "
       "UNION ALL SELECT 'slack', 'cb', 'b' || i, 'ann', printf('2024-01-%02d', i * 3 + 1) FROM n "
       "UNION ALL SELECT 'x', 'cx', 'x' || i, 'ann', CASE WHEN i = 1 THEN NULL ELSE "
       "printf('2024-01-%02d', i * 3 + 2) END FROM n");
  // The largest possible limit leaves only the cap per conversation in force: 3 conversations
  // times 6 messages gives 18. It also checks that the limit can be that large without upsetting
  // the query.
  auto thread = person_messages(db, "ann", std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_EQ(thread->platforms, (std::vector<std::string>{"slack", "x"}));
  EXPECT_EQ(thread->conversations.size(), 3u);
  ASSERT_EQ(thread->messages.size(), 18u);
  // Comparing the dates as text works because month and day are padded with zeros. Dereferencing
  // is fine as long as the NULL time has been cut.
  for (size_t i = 1; i < thread->messages.size(); ++i)
    EXPECT_GT(*thread->messages[i - 1].timestamp, *thread->messages[i].timestamp);
  EXPECT_EQ(*thread->messages.front().timestamp, "2024-01-26");

  // Without a limit the command returns 12 messages. The cut applies to messages alone, so all
  // three conversations are still listed, and a negative limit gives no messages.
  auto cut = commands::db_person_messages(db, "ann", std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["messages"].size(), 12u);
  EXPECT_EQ((*cut)["conversations"].size(), 3u);
  EXPECT_EQ(commands::db_person_messages(db, "ann", -1).value()["messages"].size(), 0u);

  auto nobody = commands::db_person_messages(db, "missing", std::nullopt);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(util::dump_compact(*nobody), R"({"conversations":[],"messages":[],"platforms":[]})");
}

TEST(PersonThread, messages_without_a_time_come_last) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("ann", "'Ann'");
  d.handle("x:ann", "ann");
  d.conversation("x", "c", "'1'", {"x:ann"});
  exec(db,
       "INSERT INTO messages (platform, conversation_id, message_id, timestamp) VALUES "
       "('x','c','none',NULL), ('x','c','t1','2024-01-01'), ('x','c','t2','2024-01-02')");
  auto thread = person_messages(db, "ann", 12);
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->messages.size(), 3u);
  EXPECT_EQ(thread->messages[0].timestamp, std::optional<std::string>("2024-01-02"));
  EXPECT_FALSE(thread->messages[2].timestamp);
}

TEST(PersonForConversation, skips_the_users_own_handle_and_prefers_a_named_person) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("me_person", "'Me'");
  d.person("unnamed", "NULL");
  d.person("named", "'Bea'");
  d.handle("slack:ME", "me_person");
  d.handle("slack:u1", "unnamed");
  d.handle("slack:b1", "named");
  // Has to run before the conversations are added, because their participant rows refer to the
  // handle by its new id.
  exec(db, "UPDATE person_handles SET id = 'slack:x:Me' WHERE id = 'slack:ME'");  // ends in ":Me"
  d.conversation("slack", "only_me", "'1'", {"slack:x:Me"});
  // Me and Bea both have names, so the user's own handle must be skipped for Bea to be the certain
  // answer. The unnamed u1 is listed before her, so taking the first remaining participant would
  // not be enough.
  d.conversation("slack", "group", "'1'", {"slack:x:Me", "slack:u1", "slack:b1"});

  auto none = commands::db_person_for_conversation(db, "slack", "only_me");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  auto found = person_for_conversation(db, "slack", "group");
  ASSERT_TRUE(found);
  // The outer check covers failure of the lookup, this one whether a person was found; a
  // conversation without one is a success holding nothing.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, "named");
  EXPECT_TRUE(commands::db_person_for_conversation(db, "slack", "missing")->is_null());
}

TEST(PersonDesignation, sets_and_clears_and_ignores_unknown_ids) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("p", "'P'");
  ASSERT_TRUE(commands::set_person_designation(db, "p", std::string("important")));
  EXPECT_EQ(scalar(db, "SELECT designation FROM people WHERE id = 'p'"), "important");
  auto cleared = commands::set_person_designation(db, "p", std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  EXPECT_EQ(scalar(db, "SELECT designation FROM people WHERE id = 'p'"), "NULL");
  // Succeeds without touching any row. The count below shows that no person is created for the
  // unknown id.
  EXPECT_TRUE(set_person_designation(db, "missing", std::string("contact")));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM people"), "1");
}

TEST(OrphanPeople, are_deleted_and_counted_while_their_identifiers_stay) {
  TempHome home;
  auto db = open_store();
  Directory d{db};
  d.person("kept", "'K'");
  d.person("orphan", "'O'");
  d.person("bare", "NULL");
  d.handle("x:k", "kept");
  d.handle("x:o", "orphan");
  exec(db,
       "INSERT INTO person_identifiers (kind, value, person_id) VALUES ('email', 'o@x', 'orphan')");
  // Moves the last handle away from "orphan", as happens when a handle changes person. Together
  // with "bare", which never had one, that makes two people to delete.
  exec(db, "UPDATE person_handles SET person_id = 'kept' WHERE id = 'x:o'");
  auto deleted = delete_orphan_people(db);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM people"), "kept");
  // The identifier keeps pointing at the deleted person's id, so code reading person_identifiers
  // must cope with ids that have no people row.
  EXPECT_EQ(scalar(db, "SELECT person_id FROM person_identifiers"), "orphan");
}

}  // namespace
}  // namespace local_state
