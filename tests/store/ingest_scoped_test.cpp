// An ingest that finds its upkeep passes quiet does only what its own writes call for. The same
// sequence of snapshots is ingested into two stores: one as it comes, and one where another
// connection counts a write before every ingest, so that every pass runs in full there. After each
// snapshot the two stores must hold the same rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/identity.h"
#include "store/ingest.h"
#include "store/upkeep.h"
#include "support/temp_home.h"

namespace {

using local_state::Upkeep;
using testing_support::exec;
using testing_support::open_store;
using testing_support::TempHome;

struct Step {
  const char* document;
  // Run on the ingest's connection in a transaction left open around the ingest, when given.
  const char* inside = nullptr;
};

struct Sequence {
  const char* name;
  const char* fixture;  // the connections the store holds before the first snapshot
  std::vector<Step> steps;
};

const Sequence kSequences[] = {
    {"whatsapp: names that come later, opaque and id-like names, a connection bound later",
     "INSERT INTO connections (id, platform, method, status) VALUES "
     "('conn_wa', 'whatsapp', 'local', 'pending')",
     {
         {R"({"platforms":{"whatsapp":{"conversations":[{"conversationId":"w1",
            "participants":[{"id":"111","name":"111"},{"id":"222","name":"222@lid"},{"id":"333"},
                            {"id":"555","name":"Eve"}],
            "messages":[{"id":"m1","senderId":"111","senderName":"Ann","timestamp":"2024-01-01T00:00:01Z"},
                        {"id":"m2","senderId":"444","senderName":"Dan","timestamp":"2024-01-01T00:00:02Z"},
                        {"id":"m3","senderId":"me","isFromMe":true,"text":"hi"}]}]}}})"},
         // A handle for the earlier sender, a new sender, and the account of the connection here.
         {R"({"platforms":{"whatsapp":{
            "accounts":[{"id":"whatsapp:15550000","platformUserId":"15550000"}],
            "conversations":[
              {"conversationId":"w2","participants":[{"id":"444"}]},
              {"conversationId":"w1","messages":[{"id":"m4","senderId":"333","senderName":"Cy"}]}]}}})"},
         // One sender under two names, the later one first in name order; a sender renamed.
         {R"({"platforms":{"whatsapp":{"conversations":[{"conversationId":"w1","messages":[
            {"id":"m5","senderId":"222","senderName":"Zed"},
            {"id":"m6","senderId":"222","senderName":"Al"},
            {"id":"m1","senderId":"111","senderName":"Annie"}]}]}}})"},
     }},
    {"slack: accounts bound and not, names equal to ids, rows written around the ingest",
     "INSERT INTO connections (id, platform, status) VALUES ('conn_sl', 'slack', 'pending')",
     {
         {R"({"platforms":{"slack":{"accounts":[{"id":"acctT1","workspaceId":"T1"}],"conversations":[
            {"conversationId":"c1","accountId":"acctT1",
             "participants":[{"id":"U1","name":"U1"},{"id":"U2","name":"Bo"},{"username":"cy"},
                             {"id":"U8","name":"U8","email":"ned@x.com"},
                             {"id":"Ned","name":"Ned N.","email":"ned@x.com"}],
             "messages":[{"id":"m1","senderId":"U1","senderName":"Uma"},
                         {"id":"m2","senderId":"U2","senderName":"Bobby"},
                         {"id":"m3","senderId":"cy","senderName":"Cyrus"},
                         {"id":"m9","senderId":"Ned","senderName":"Nedward"}]},
            {"conversationId":"c2","accountId":"acctX","participants":[{"id":"U4","name":"Dee"}],
             "messages":[{"id":"m4","senderId":"U4","senderName":"Dee"}]}]}}})"},
         {R"({"platforms":{"slack":{"conversations":[
            {"conversationId":"c1","accountId":"acctT1",
             "participants":[{"id":"U1"},{"id":"U5","name":"U5"}],
             "messages":[{"id":"m5","senderId":"U4","senderName":"Dee Dee"}]},
            {"conversationId":"c3","accountId":"acctT1","participants":[{"id":"U4"}]}]}}})"},
         // A name that leaves its person open to the sender of the person's other handle.
         {R"({"platforms":{"slack":{"conversations":[
            {"conversationId":"c1","accountId":"acctT1",
             "messages":[{"id":"m6","senderId":"U5","senderName":"Uli"}]},
            {"conversationId":"a0","accountId":"acctT1",
             "messages":[{"id":"m8","senderId":"U8","senderName":"Ned"}]}]}}})"},
         // The caller's own rows in the same transaction are the ingest's to keep up too.
         {R"({"platforms":{"slack":{"conversations":[{"conversationId":"c3","accountId":"acctT1",
            "messages":[{"id":"m7","senderId":"U7","senderName":"Vic"}]}]}}})",
          "INSERT INTO conversations (platform, conversation_id, participants_json) VALUES "
          "('slack', 'before', '[{\"id\":\"U7\"}]');"
          "INSERT INTO person_handles (id, person_id, platform, platform_user_id) VALUES "
          "('slack:U7', 'person:u7', 'slack', 'U7');"
          "INSERT INTO people (id, display_name) VALUES ('person:u7', '7007')"},
     }},
    {"imessage: people shared by phone and e-mail, the connection on this machine",
     "INSERT INTO connections (id, platform, method, status) VALUES "
     "('conn_im', 'imessage', 'local', 'active');"
     "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) VALUES "
     "('conn_im', 'local', 'imessage:local')",
     {
         {R"({"platforms":{"imessage":{"conversations":[{"conversationId":"i1",
            "participants":[{"id":"+15550001","phone":"+1 555 0001"},
                            {"id":"ann@x.com","email":"Ann@X.com","name":"Ann"}],
            "messages":[{"id":"1","senderId":"+15550001","text":"no name"},
                        {"id":"2","senderId":"pat@x.com","senderName":"Pat"}]}]}}})"},
         // A handle joins the nameless person by its phone: the earlier sender and a new one of
         // the person's other handle both name it, and the first stored wins.
         {R"({"platforms":{"imessage":{"conversations":[{"conversationId":"i2",
            "participants":[{"id":"pat@x.com","phone":"+15550001"}],
            "messages":[{"id":"1","senderId":"+15550001","senderName":"Patty"}]}]}}})"},
         {R"({"platforms":{"imessage":{"conversations":[
            {"conversationId":"i1","messages":[{"id":"3","senderId":"+15550001","senderName":"Patricia"}]},
            {"conversationId":"i3","participants":[{"id":"ann2","email":"ann@x.com"}],
             "messages":[{"id":"4","senderId":"ann2","senderName":"Annie"},
                         {"id":"5","senderId":"ann2","senderName":"Anna"}]}]}}})"},
     }},
};

// Every row of the tables an ingest writes, with every column but the clock's, in one text.
std::string contents(local_state::Connection& db) {
  std::string out;
  for (const char* table : {"people", "person_handles", "person_identifiers",
                            "conversation_participants", "conversations", "messages"}) {
    const std::string columns = testing_support::scalar(
        db, std::string("SELECT group_concat('quote(' || name || ')', ' || ''|'' || ') FROM "
                        "pragma_table_info('") +
                table + "') WHERE name NOT IN ('created_at', 'updated_at')");
    auto rows = db.prepare("SELECT " + columns + " FROM " + table + " ORDER BY 1");
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) return out;
    out += std::string(table) + ":\n";
    while (auto more = rows->step()) {
      if (!*more) break;
      out += rows->text(0).value_or("?") + "\n";
    }
  }
  return out;
}

// Whether a pass would be skipped now. The probe runs only when the pass is not quiet, and then
// answers that it did not reach its end, which leaves the pass's record as it found it.
bool quiet(local_state::Connection& db, Upkeep which) {
  bool ran = false;
  (void)local_state::run_upkeep(db, which, [&] {
    ran = true;
    return false;
  });
  return !ran;
}

// The store's contents after each step. With `others_commit`, another connection commits just
// before each ingest; without, the test fails when an ingest finds a pass not quiet that the
// upkeep before it left quiet, since then the ingest's shortcuts went untried.
std::vector<std::string> ingest_all(const Sequence& sequence, bool others_commit) {
  TempHome home;
  auto db = open_store();
  exec(db, sequence.fixture);
  std::vector<std::string> after;
  int step = 0;
  for (const Step& s : sequence.steps) {
    SCOPED_TRACE(testing::Message() << "step " << ++step << (others_commit ? ", full" : ""));
    // What an opening and a load run, so that what a step leaves to do is done before the next.
    EXPECT_TRUE(local_state::backfill_conversation_participants(db));
    EXPECT_TRUE(local_state::repair_opaque_person_names(db));
    EXPECT_TRUE(local_state::repair_people_names_from_messages(db));
    if (others_commit) {
      auto other = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READWRITE);
      // What every write to a row that a pass reads does, without a row of its own.
      EXPECT_TRUE(other && other->exec("UPDATE change_count SET count = count + 1"));
    } else {
      for (Upkeep which : {Upkeep::participants, Upkeep::opaque_names, Upkeep::sender_names})
        EXPECT_TRUE(quiet(db, which)) << "pass " << static_cast<int>(which);
    }
    auto document = util::parse_json(s.document);
    EXPECT_TRUE(document) << s.document;
    if (s.inside) exec(db, std::string("BEGIN IMMEDIATE;") + s.inside);
    auto ingested = local_state::ingest_zomet_json(db, document.value_or(util::Json()));
    EXPECT_TRUE(ingested) << ingested.error();
    if (s.inside) exec(db, "COMMIT");
    after.push_back(contents(db));
  }
  return after;
}

TEST(ScopedIngest, leaves_the_store_as_full_upkeep_passes_do) {
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    const std::vector<std::string> scoped = ingest_all(sequence, false);
    const std::vector<std::string> full = ingest_all(sequence, true);
    ASSERT_EQ(scoped.size(), full.size());
    for (size_t i = 0; i < scoped.size(); ++i)
      EXPECT_EQ(scoped[i], full[i]) << "after step " << i + 1;
  }
}

}  // namespace
