/*
 * Checks how match_handle_to_contact pairs a chat handle with an address-book contact by e-mail
 * address, phone number or social name. lookup() fills the maps by hand and gives each entry its
 * own record number, so the number a case expects tells which entry was hit. The table sends
 * handles through that lookup, and the last test takes the phone map away first.
 */
#include "app/contact_linking.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using local_state::HandleRow;

contacts::ContactLookup lookup() {
  contacts::ContactLookup l;
  l.by_email["ann@example.com"] = {"Ann", 1, 0};
  l.by_phone["+4723456789"] = {"Phone", 2, 0};
  l.by_phone["+12"] = {"Short Key", 3, 0};
  l.by_phone["+"] = {"No Digits", 4, 0};
  l.by_social["twitter:foo"] = {"Twitter Foo", 5, 0};
  l.by_social["x:foo"] = {"X Foo", 6, 0};
  l.by_social["x:bar"] = {"X Bar", 7, 0};
  l.by_social["instagram:ann.s"] = {"Insta", 8, 0};
  return l;
}

TEST(MatchHandleToContact, table) {
  struct Case {
    const char* what;
    HandleRow handle;
    std::optional<std::int64_t> record;
  };
  auto row = [](std::string platform, std::optional<std::string> user_id,
                std::optional<std::string> username, std::optional<std::string> email,
                std::optional<std::string> phone) {
    return HandleRow{platform + ":h", platform, "P", user_id, username, email, phone, {}, {}, {}};
  };
  // For platform x, "@@Foo" must give 5 (twitter:foo) although x:foo exists too, while "bar"
  // stands only under x and gives 7.
  for (const Case& c : std::vector<Case>{
           {"user id address, other case", row("email", "ANN@Example.com", {}, {}, {}), 1},
           {"user id phone", row("whatsapp", "23456789", {}, {}, {}), 2},
           {"e-mail column, not trimmed", row("slack", "U1", {}, "Ann@example.com", {}), 1},
           {"e-mail column with blanks", row("slack", "U1", {}, " ann@example.com", {}), {}},
           {"phone column", row("slack", "U1", {}, {}, "+47 23 45 67 89"), 2},
           {"short phone key", row("slack", "U1", {}, {}, "12"), {}},
           {"digit-less address", row("email", "bob@example.com", {}, {}, {}), {}},
           {"x tries twitter first", row("x", "1", "@@Foo", {}, {}), 5},
           {"x falls back to x", row("x", "1", "bar", {}, {}), 7},
           {"other platforms use their own name", row("instagram", "1", "@Ann.S", {}, {}), 8},
           {"platform name is not lower-cased", row("Instagram", "1", "ann.s", {}, {}), {}},
           {"nothing to match", row("slack", {}, {}, {}, {}), {}},
       }) {
    auto found = match_handle_to_contact(lookup(), c.handle);
    EXPECT_EQ(found ? std::optional(found->recordId) : std::nullopt, c.record) << c.what;
  }
}

// In the table 23456789 finds +4723456789. Here it stands both as user id and as phone, and
// neither may match.
TEST(MatchHandleToContact, an_empty_phone_map_matches_no_phone) {
  contacts::ContactLookup l = lookup();
  l.by_phone.clear();
  EXPECT_FALSE(match_handle_to_contact(
      l, HandleRow{"w:1", "w", "P", "23456789", {}, {}, "23456789", {}, {}, {}}));
}

}  // namespace
}  // namespace app
