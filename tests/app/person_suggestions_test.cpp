// Person-match suggestions over a fixture address book, with and without the fake intelligence
// program in the Zomet folder's "bin".
#include "app/person_suggestions.h"

#include <gtest/gtest.h>

#include "sources/address_book_home.h"
#include "sources/contact_lookup.h"
#include "support/fake_intelligence.h"

namespace app {
namespace {

using testing_support::ScopedEnv;

// Each test gets an address book of nine people called Ann and one called Zed. Nine is one more
// than the eight suggestions an answer holds, so the cap shows whenever "ann" is searched. Zed is
// the one record with an email, an organization and a social profile.
class PersonSuggestions : public testing::Test {
 protected:
  PersonSuggestions() {
    auto a = home.source("A");
    for (int i = 1; i <= 9; ++i) a.record(i, "Ann", "Number" + std::to_string(i));
    a.record(20, "Zed", std::nullopt, "Acme")
        .email(20, "zed@acme.com")
        .social(20, "twitter", "zed");
  }
  // Keeps the answer's order, so a single vector comparison checks ranking, scores and the number
  // of suggestions together.
  std::vector<int64_t> confidences(const util::Json& answer) {
    std::vector<int64_t> out;
    for (const auto& s : answer["suggestions"]) out.push_back(s["confidence"]);
    return out;
  }

  testing_support::AddressBookHome home;
};

TEST_F(PersonSuggestions, ranks_search_candidates_without_the_program) {
  auto answer = suggest_person_matches("  ann ", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["aiAvailable"], false);
  // The score starts at 65, drops by 12 per place and stops at 15: the fifth gets 65 - 4 * 12 =
  // 17, the sixth would get 5 and is held at 15. The ninth Ann is cut off.
  EXPECT_EQ(confidences(*answer), (std::vector<int64_t>{65, 53, 41, 29, 17, 15, 15, 15}));
  EXPECT_EQ((*answer)["suggestions"][0]["reason"], "name search match");
  EXPECT_EQ((*answer)["suggestions"][0]["source"], "search");

  // Nothing for the name: the handle is searched instead.
  auto by_handle = suggest_person_matches("nobody", "x", " Zed ", std::nullopt);
  // The blanks around the handle are ignored. The whole suggestion is compared as text, with its
  // keys in alphabetical order.
  EXPECT_EQ(util::dump_compact((*by_handle)["suggestions"]),
            R"([{"confidence":65,"emails":["zed@acme.com"],"name":"Zed","organization":"Acme",)"
            R"("reason":"name search match","recordId":20,"source":"search","sourceIndex":0}])");
  // With an empty handle there is nothing to fall back on, and the answer is an empty list rather
  // than an error.
  EXPECT_EQ((*suggest_person_matches("nobody", "x", "", std::nullopt))["suggestions"],
            util::Json::array());
}

TEST_F(PersonSuggestions, puts_the_program_pick_first_and_sends_the_candidates) {
  testing_support::install_fake_intelligence(home.path().parent_path());
  const auto log = home.path() / "intelligence.log";
  ScopedEnv logged("FAKE_INTELLIGENCE_LOG", log.string());
  ScopedEnv output("FAKE_INTELLIGENCE_OUTPUT",
                   R"({"candidateId":2,"confidence":88,"reason":"same company"})");

  auto answer = suggest_person_matches("ann", "slack", "U1", "met at work");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["aiAvailable"], true);
  // The search scores follow the place in the final answer, not the search rank: the first search
  // hit, worth 65 without a pick, now stands second and gets 53.
  EXPECT_EQ(confidences(*answer), (std::vector<int64_t>{88, 53, 41, 29, 17, 15, 15, 15}));
  const util::Json& first = (*answer)["suggestions"][0];
  EXPECT_EQ(first["source"], "ai");
  EXPECT_EQ(first["reason"], "same company");
  // The pick was the third search candidate; the others keep their order behind it.
  auto searched = contacts::search_contacts("ann", 8);
  ASSERT_TRUE(searched);
  EXPECT_EQ(first["name"], contacts::contact_display(searched->at(2)));
  EXPECT_EQ((*answer)["suggestions"][1]["name"], contacts::contact_display(searched->at(0)));
  EXPECT_EQ((*answer)["suggestions"][3]["name"], contacts::contact_display(searched->at(3)));

  auto sent = testing_support::wait_for_log_lines(log, 1);
  ASSERT_EQ(sent.size(), 1u);
  util::Json input = util::Json::parse(sent[0]);
  EXPECT_EQ(
      input["person"],
      (util::Json{
          {"name", "ann"}, {"platform", "slack"}, {"handle", "U1"}, {"context", "met at work"}}));
  ASSERT_EQ(input["candidates"].size(), 8u);
  // A candidate's id is its index in the list sent, which is what a pick's candidateId refers back
  // to.
  EXPECT_EQ(input["candidates"][3]["id"], 3);
  // A contact without emails has no such key at all, not an empty list.
  EXPECT_FALSE(input["candidates"][0].contains("emails"));

  ScopedEnv zed_pick("FAKE_INTELLIGENCE_OUTPUT",
                     R"({"candidateId":0,"confidence":70,"reason":"r"})");
  auto zed = suggest_person_matches("zed", {}, {}, {});
  // Parsed with the ordered type because the comparison below also fixes the order in which the
  // keys are sent.
  auto zed_input = util::OrderedJson::parse(testing_support::wait_for_log_lines(log, 2).at(1));
  EXPECT_EQ(
      util::dump_compact(zed_input["candidates"][0]),
      R"({"id":0,"name":"Zed","emails":["zed@acme.com"],"organization":"Acme","socials":["twitter:zed"]})");
  EXPECT_EQ((*zed)["suggestions"][0]["source"], "ai");
}

TEST_F(PersonSuggestions, ignores_a_pick_out_of_range_and_a_failed_run) {
  testing_support::install_fake_intelligence(home.path().parent_path());
  // Eight candidates have the ids 0 to 7, so 8 is just past the end and -1 just before the start.
  // The other two outputs hold no pick at all. In each case the plain search ranking must come
  // back unchanged.
  for (const char* output : {R"({"candidateId":8,"confidence":99,"reason":"r"})",
                             R"({"candidateId":-1,"confidence":99,"reason":"r"})",
                             R"({"error":"no model"})", "not json"}) {
    ScopedEnv steer("FAKE_INTELLIGENCE_OUTPUT", output);
    auto answer = suggest_person_matches("ann", {}, {}, {});
    ASSERT_TRUE(answer);
    // This tells whether the program is present, not whether its run gave a usable pick.
    EXPECT_EQ((*answer)["aiAvailable"], true) << output;
    EXPECT_EQ(confidences(*answer), (std::vector<int64_t>{65, 53, 41, 29, 17, 15, 15, 15}))
        << output;
  }
  // No candidate: the program is not asked, and its presence is still reported.
  auto none = suggest_person_matches("nobody", {}, {}, {});
  EXPECT_EQ(*none, (util::Json{{"aiAvailable", true}, {"suggestions", util::Json::array()}}));
}

}  // namespace
}  // namespace app
