/*
 * Checks how handles get tied to address book contacts: one by one with link_handle_to_contact, in
 * bulk with apply_contact_seed, and as a dry count with preview_contact_seed. The two writing
 * paths differ. A single link keeps the handle's person and writes the contact onto it, while the
 * seed moves matched handles to a person whose id is built from the contact, then removes people
 * left without handles. An in-memory matcher stands for the address book, and results are read
 * back from people, person_handles and person_identifiers.
 */
#include "store/contact_links.h"

#include <gtest/gtest.h>

#include <map>

#include "store/identity.h"
#include "store/ingest.h"
#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

// An address book in memory: the contact each handle id belongs to.
class MatcherInMemory : public ContactMatcher {
 public:
  // Keyed by the full handle id, such as "slack:U1". It is read on every match, so a test can
  // change a contact between two runs.
  std::map<std::string, LinkedContact> contacts;
  // Returns a copy, so later edits of the map do not reach a contact already handed out.
  std::optional<LinkedContact> match(const HandleRow& handle) const override {
    auto found = contacts.find(handle.id);
    if (found == contacts.end()) return std::nullopt;
    return found->second;
  }
};

const LinkedContact kAnn{"Ann Smith", 7, 0, {" Ann@Example.com"}, {"+1 (555) 0100"}};
// Has no phone numbers, so linking to it adds an e-mail key alone.
const LinkedContact kBob{"Bob Jones", 8, 1, {"bob@example.com"}, {}};

// The ASSERTs need a void function and leave this helper only; after a failure the calling test
// still goes on.
void ingest(Connection& db, const std::string& platforms) {
  auto document = util::parse_json(R"({"platforms":)" + platforms + "}");
  ASSERT_TRUE(document) << platforms;
  auto done = ingest_zomet_json(db, *document);
  ASSERT_TRUE(done) << done.error();
}

std::string person_of(Connection& db, const std::string& handle) {
  return scalar(db, "SELECT person_id FROM person_handles WHERE id = '" + handle + "'");
}

// Gives each key as kind=value>person. The inner SELECT sorts the rows so that the joined text can
// be compared as one string.
std::string identifiers(Connection& db) {
  return scalar(db,
                "SELECT group_concat(kind || '=' || value || '>' || person_id, ' ') FROM "
                "(SELECT kind, value, person_id FROM person_identifiers ORDER BY kind, value)");
}

TEST(LinkHandleToContact, links_a_stored_handle_in_place_and_adds_free_identifiers) {
  TempHome home;
  auto db = open_store();
  exec(
      db,
      "INSERT INTO people (id, display_name) VALUES ('P', 'ann'), ('Q', 'other');"
      "INSERT INTO person_handles (id, person_id, platform) VALUES ('slack:U1', 'P', 'slack');"
      "INSERT INTO person_identifiers (kind, value, person_id) VALUES ('phone', '+15550100', 'Q')");

  // The handle already has a person, so P keeps its id and the contact's name replaces 'ann'.
  EXPECT_EQ(link_handle_to_contact(db, "slack", "U1", kAnn).value(), "P");
  EXPECT_EQ(scalar(db,
                   "SELECT display_name || '|' || contact_record_id || '|' || contact_source_index "
                   "FROM people WHERE id = 'P'"),
            "Ann Smith|7|0");
  // The e-mail key is new and joins P; the phone key already names Q and stays with it.
  EXPECT_EQ(identifiers(db), "email=ann@example.com>P phone=+15550100>Q");

  // A second link to another contact overwrites the link and keeps both contacts' identifiers.
  EXPECT_EQ(link_handle_to_contact(db, "slack", "U1", kBob).value(), "P");
  EXPECT_EQ(scalar(db,
                   "SELECT display_name || '|' || contact_record_id || '|' || contact_source_index "
                   "FROM people WHERE id = 'P'"),
            "Bob Jones|8|1");
  EXPECT_EQ(identifiers(db), "email=ann@example.com>P email=bob@example.com>P phone=+15550100>Q");
}

TEST(LinkHandleToContact, makes_an_unknown_handle_and_its_person) {
  TempHome home;
  auto db = open_store();
  auto person = link_handle_to_contact(db, "Instagram", " ann.s ", kAnn);
  ASSERT_TRUE(person) << person.error();
  // The handle id is platform, colon and user id exactly as given, with neither blanks nor case
  // changed: "Instagram" and " ann.s " make "Instagram: ann.s ". The person id can be worked out
  // again from that handle id.
  EXPECT_EQ(*person, new_person_id("Instagram: ann.s "));
  EXPECT_EQ(scalar(db,
                   "SELECT person_id || '|' || platform || '|' || platform_user_id FROM "
                   "person_handles WHERE id = 'Instagram: ann.s '"),
            *person + "|Instagram| ann.s ");
  EXPECT_EQ(scalar(db, "SELECT display_name || '|' || contact_record_id FROM people"),
            "Ann Smith|7");
}

TEST(LinkHandleToContact, reports_a_failing_link_with_its_label) {
  TempHome home;
  auto db = open_store();
  // The store holds no handle yet, so the inserts pass and the trigger stops the later update that
  // writes the contact. The error puts the name of that step before SQLite's message.
  exec(db,
       "CREATE TRIGGER refuse BEFORE UPDATE ON people BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(link_handle_to_contact(db, "slack", "U1", kAnn).error(), "link person: refused");
}

TEST(ContactSeed, moves_matched_handles_to_one_contact_person_and_removes_orphans) {
  TempHome home;
  auto db = open_store();
  ingest(db, R"({"email":{"conversations":[{"conversationId":"t1","participants":[
                  {"id":"ann@example.com","email":"ann@example.com","name":"Ann"}]}]},
                 "whatsapp":{"conversations":[{"conversationId":"c1","participants":[
                  {"id":"15550100@s.whatsapp.net","phone":"+1 555 0100"},{"id":"carl"}]}]}})");
  // Three participants share no address or number, so each starts with a person of its own: the
  // e-mail one, the phone one and carl.
  ASSERT_EQ(scalar(db, "SELECT COUNT(*) FROM people"), "3");
  MatcherInMemory matcher;
  matcher.contacts["email:ann@example.com"] = kAnn;
  matcher.contacts["whatsapp:15550100@s.whatsapp.net"] = kAnn;

  auto seeded = commands::apply_contact_seed(db, matcher);
  ASSERT_TRUE(seeded) << seeded.error();
  // Both matched handles go to one contact person, which leaves their two former people as
  // orphans. That person and carl's make the 2 that remain.
  EXPECT_EQ(util::dump_compact(*seeded), R"({"applied":2,"orphansRemoved":2,"peopleNow":2})");
  EXPECT_EQ(person_of(db, "email:ann@example.com"), "contact:0:7");
  EXPECT_EQ(person_of(db, "whatsapp:15550100@s.whatsapp.net"), "contact:0:7");
  EXPECT_EQ(scalar(db,
                   "SELECT display_name || '|' || contact_record_id || '|' || contact_source_index "
                   "FROM people WHERE id = 'contact:0:7'"),
            "Ann Smith|7|0");
  // The handles' own identifiers moved with them instead of dying with their people.
  EXPECT_EQ(identifiers(db), "email=ann@example.com>contact:0:7 phone=+15550100>contact:0:7");

  // A second run refreshes the same rows and removes nothing.
  auto again = commands::apply_contact_seed(db, matcher);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(util::dump_compact(*again), R"({"applied":2,"orphansRemoved":0,"peopleNow":2})");

  // A later participant with that address on another platform joins the contact person.
  ingest(db, R"({"slack":{"conversations":[{"conversationId":"s1","participants":[
                  {"id":"U9","email":"ANN@example.com"}]}]}})");
  // The address is found despite its capitals because keys are compared in lower case, and the
  // e-mail key now names the contact person.
  EXPECT_EQ(person_of(db, "slack:U9"), "contact:0:7");
}

TEST(ContactSeed, keeps_the_handles_moved_before_a_failure) {
  TempHome home;
  auto db = open_store();
  // The trigger fires for b:2 alone, so a:1 goes through before the run fails.
  exec(db,
       "INSERT INTO people (id) VALUES ('P1'), ('P2');"
       "INSERT INTO person_handles (id, person_id, platform) VALUES ('a:1', 'P1', 'a'), ('b:2', "
       "'P2', 'b');"
       "CREATE TRIGGER refuse BEFORE UPDATE ON person_handles WHEN NEW.id = 'b:2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  MatcherInMemory matcher;
  matcher.contacts["a:1"] = kAnn;
  matcher.contacts["b:2"] = kBob;
  EXPECT_EQ(commands::apply_contact_seed(db, matcher).error(), "repoint handle: refused");
  // Each handle's move is kept on its own: the failure of b:2 undoes its own step, not the
  // finished one of a:1. A run that stopped halfway can therefore be repeated.
  EXPECT_EQ(person_of(db, "a:1"), "contact:0:7");
  EXPECT_EQ(person_of(db, "b:2"), "P2");
  // A transaction left open by the failure would affect whatever next uses this connection.
  EXPECT_FALSE(db.in_transaction());
}

TEST(ContactSeed, the_last_handle_of_a_contact_names_its_person_and_only_a_handles_own_keys_move) {
  TempHome home;
  auto db = open_store();
  // a:1's e-mail key names its own person P1 and moves; b:2's phone key names Q, not P2, and stays.
  exec(db,
       "INSERT INTO people (id) VALUES ('P1'), ('P2'), ('Q');"
       "INSERT INTO person_handles (id, person_id, platform, email, phone) VALUES "
       "('a:1', 'P1', 'a', 'a1@example.com', NULL), ('b:2', 'P2', 'b', NULL, '+15550199'), "
       "('q:3', 'Q', 'q', NULL, NULL);"
       "INSERT INTO person_identifiers (kind, value, person_id) VALUES "
       "('email', 'a1@example.com', 'P1'), ('phone', '+15550199', 'Q')");
  MatcherInMemory matcher;
  matcher.contacts["a:1"] = kAnn;
  // Same record and source as kAnn under another name, so both handles lead to contact:0:7 and the
  // name written last stays.
  LinkedContact renamed = kAnn;
  renamed.name = "Ann S.";
  matcher.contacts["b:2"] = renamed;
  auto seeded = commands::apply_contact_seed(db, matcher);
  ASSERT_TRUE(seeded) << seeded.error();
  // P1 and P2 lose their handles and go; q:3 keeps Q alive, which leaves Q and the contact person.
  EXPECT_EQ(util::dump_compact(*seeded), R"({"applied":2,"orphansRemoved":2,"peopleNow":2})");
  EXPECT_EQ(scalar(db, "SELECT display_name FROM people WHERE id = 'contact:0:7'"), "Ann S.");
  // Three keys reach the contact person: a:1's own address and the two that kAnn carries. Moving
  // +15550199 as well would take a key from Q, a person this run has not matched.
  EXPECT_EQ(identifiers(db),
            "email=a1@example.com>contact:0:7 email=ann@example.com>contact:0:7 "
            "phone=+15550100>contact:0:7 phone=+15550199>Q");
}

TEST(ContactSeed, with_nothing_matched_still_removes_people_without_handles) {
  TempHome home;
  auto db = open_store();
  exec(db,
       "INSERT INTO people (id) VALUES ('lonely'), ('P');"
       "INSERT INTO person_handles (id, person_id, platform) VALUES ('a:1', 'P', 'a')");
  auto seeded = commands::apply_contact_seed(db, MatcherInMemory{});
  ASSERT_TRUE(seeded) << seeded.error();
  // The orphan sweep does not depend on a match: 'lonely' has no handle and goes, while P is held
  // by a:1.
  EXPECT_EQ(util::dump_compact(*seeded), R"({"applied":0,"orphansRemoved":1,"peopleNow":1})");
}

// Needs no store, since the preview works on the handle list it is given.
TEST(ContactSeedPreview, counts_matches_and_keeps_fifteen_samples) {
  MatcherInMemory matcher;
  std::vector<HandleRow> handles;
  // Of 22 handles the first 20 match, odd numbers to kAnn and even ones to kBob, which gives 20
  // matches but two distinct people.
  for (int i = 0; i < 22; ++i) {
    std::string id = "slack:U" + std::to_string(i);
    handles.push_back(HandleRow{
        id, "slack", "P", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {}, {}});
    if (i < 20) matcher.contacts[id] = i % 2 ? kAnn : kBob;
  }
  util::Json preview = commands::preview_contact_seed(handles, matcher, 123);
  EXPECT_EQ(preview["totalHandles"], 22);
  EXPECT_EQ(preview["matchedHandles"], 20);
  EXPECT_EQ(preview["distinctPeople"], 2);
  // The loaded count is passed through from the caller; the preview does not derive it from the
  // matches.
  EXPECT_EQ(preview["contactsLoaded"], 123);
  ASSERT_EQ(preview["samples"].size(), 15u);
  // Samples keep the order of the handles, so index 1 is U1, an odd number and thus kAnn.
  EXPECT_EQ(util::dump_compact(preview["samples"][1]),
            R"({"contact":"Ann Smith","handle":"slack:U1","platform":"slack"})");
}

TEST(ContactSeedPreview, counts_as_pending_only_what_a_seeding_run_would_still_change) {
  TempHome home;
  auto db = open_store();
  exec(
      db,
      "INSERT INTO people (id) VALUES ('P1'), ('P2'), ('P3');"
      "INSERT INTO person_handles (id, person_id, platform) VALUES "
      "('slack:U1', 'P1', 'slack'), ('whatsapp:1', 'P2', 'whatsapp'), ('slack:U3', 'P3', 'slack')");
  MatcherInMemory matcher;
  matcher.contacts = {{"slack:U1", kAnn}, {"whatsapp:1", kAnn}, {"slack:U3", kBob}};
  // Lists the handles afresh and captures the matcher by reference, so each call sees the latest
  // rows and contacts.
  auto preview = [&] {
    auto handles = list_all_handles(db);
    EXPECT_TRUE(handles) << handles.error();
    return commands::preview_contact_seed(handles.value_or(std::vector<HandleRow>{}), matcher, 2);
  };
  // Gives matched and pending in that order.
  auto counts = [&] {
    util::Json p = preview();
    return std::pair(p["matchedHandles"].get<int>(), p["pendingHandles"].get<int>());
  };
  EXPECT_EQ(counts(), std::pair(3, 3));

  ASSERT_TRUE(commands::apply_contact_seed(db, matcher));
  EXPECT_EQ(counts(), std::pair(3, 0)) << "every match already stands on its contact's person";
  EXPECT_EQ(preview()["distinctPeople"], 2);

  // A handle that arrives later and matches is the one thing left to name.
  exec(db,
       "INSERT INTO people (id) VALUES ('P4');"
       "INSERT INTO person_handles (id, person_id, platform) VALUES ('x:ann', 'P4', 'x')");
  matcher.contacts["x:ann"] = kAnn;
  // The seeded handles stay matched but are settled, so x:ann, still on P4, is the one pending.
  EXPECT_EQ(counts(), std::pair(4, 1));
  ASSERT_TRUE(commands::apply_contact_seed(db, matcher));
  EXPECT_EQ(counts(), std::pair(4, 0));

  // A contact renamed in the address book: the run would rename its person, for both handles.
  matcher.contacts["slack:U1"].name = matcher.contacts["whatsapp:1"].name = "Ann Smith-Berg";
  // Three handles now share this contact person, but x:ann's entry keeps the old name, which
  // equals the stored one. The other two differ from it, so 2 are pending, not 3.
  EXPECT_EQ(counts(), std::pair(4, 2));
  matcher.contacts["slack:U1"].name = matcher.contacts["whatsapp:1"].name = kAnn.name;
  // Pending is worked out by comparing contact and person each time, so restoring the name settles
  // both handles without a run.
  EXPECT_EQ(counts(), std::pair(4, 0));

  // A contact person linked by hand to another contact is linked back by the next run.
  exec(db, "UPDATE people SET contact_record_id = 99 WHERE id = 'contact:1:8'");
  // contact:1:8 is kBob's person. Its stored record 99 no longer equals 8, so slack:U3 is pending
  // although it already stands on the right person.
  EXPECT_EQ(counts(), std::pair(4, 1));
}

}  // namespace
}  // namespace local_state
