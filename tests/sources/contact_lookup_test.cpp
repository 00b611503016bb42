#include "sources/contact_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sources/address_book_home.h"

namespace contacts {
namespace {

using testing_support::AddressBookHome;

TEST(ContactPhoneKey, table) {
  struct Case {
    std::string input;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"2345 6789", "+4723456789"},
           {"+2345 6789", "+4723456789"},  // the 8-digit rule wins over the plus sign
           {"1234 5678", "+12345678"},
           {"+47 23 45 67 89", "+4723456789"},
           {"(234) 567-8901", "+12345678901"},
           {"1 234 567 8901", "+12345678901"},
           {" +47 23 45 67 89", "+14723456789"},  // the plus must be the very first character
           {"0047 2345 6789", "+004723456789"},
           {"no digits at all", "+"},
           {"", "+"},
           {"\u0662\u0663\u0664 98765432", "+4798765432"},  // Arabic-Indic digits are dropped
       })
    EXPECT_EQ(normalize_phone(c.input), c.key) << "'" << c.input << "'";
}

TEST(ContactNameScore, table) {
  struct Case {
    std::string query;
    double score;
  };
  for (const Case& c : std::vector<Case>{
           {"ann marie smith", 1.0},
           {"ANN", 0.85},
           {"smith", 0.7},
           {"  Smith ", 0.7},
           {"ann smith", 1.0 / 1.0 * 0.3 + 0.3},
           {"ann jones", 0.5 * 0.3 + 0.3},
           {"ann ann jones", 2.0 / 3.0 * 0.3 + 0.3},  // a repeated word counts twice
           {"arie mit", 1.0 * 0.3 + 0.3},             // inside a name's word counts too
           {"jones", 0},
           {"   ", 0},
       })
    EXPECT_DOUBLE_EQ(name_score("Ann Marie Smith", c.query), c.score) << "'" << c.query << "'";
}

TEST(ContactLookupBuild, fails_like_the_listing) {
  AddressBookHome home;
  EXPECT_EQ(build_contact_lookup().error(), "No AddressBook databases found");
  home.source("A").exec("DROP TABLE ZABCDSOCIALPROFILE");
  // Unlike the listing, a missing identifier table fails the whole build.
  EXPECT_EQ(build_contact_lookup().error(), "no such table: ZABCDSOCIALPROFILE");
}

TEST(ContactLookupBuild, maps_identifiers_to_contacts_with_the_later_one_winning) {
  AddressBookHome home;
  home.source("A")
      .record(1, "Ann", "Smith")
      .record(2, std::nullopt, "Only-Last")  // not read by the lookup
      .record(3, "", std::nullopt, "Acme")   // an empty first name wins over the organisation
      .record(4, std::nullopt, "", "Org")    // without a first name, an empty last name wins
      .phone(1, "2345 6789")
      .phone(2, "+1 555 000 1111")
      .phone(3, "+44 20 12345")
      .email(1, "Ann.Smith@Example.COM")
      .email(1, "")  // the address book's empty field: no address
      .email(4, "  ")
      .email(3, "shared@example.com")
      .email(3, "acme@example.com")
      .social(1, "Twitter", "Ann")
      .social(1, std::nullopt, "skipped")
      .phone(1, "no digits")
      .phone(4, "99 88 77 66");
  home.source("B").record(9, "Bo").phone(9, "+44 20 12345").email(9, "SHARED@example.com");

  auto lookup = build_contact_lookup();
  ASSERT_TRUE(lookup) << lookup.error();
  EXPECT_EQ(lookup->total_contacts, 4u);
  EXPECT_EQ(util::dump_compact(to_json(lookup->by_social)),
            R"({"twitter:ann":{"name":"Ann Smith","recordId":1,"sourceIndex":0}})");
  EXPECT_EQ(lookup->by_phone.at("+4723456789"), (ResolvedContact{"Ann Smith", 1, 0}));
  EXPECT_FALSE(lookup->by_phone.contains("+15550001111"));
  // The later source owns a key both sources give.
  EXPECT_EQ(lookup->by_phone.at("+442012345"), (ResolvedContact{"Bo", 9, 1}));
  EXPECT_EQ(lookup->by_email.at("shared@example.com"), (ResolvedContact{"Bo", 9, 1}));
  EXPECT_EQ(lookup->by_email.at("ann.smith@example.com").name, "Ann Smith");

  // Lookup names of unusual records: an empty first name, and an empty last name without one.
  EXPECT_EQ(lookup->by_email.at("acme@example.com"), (ResolvedContact{"", 3, 0}));
  EXPECT_EQ(lookup->by_phone.at("+4799887766"), (ResolvedContact{"", 4, 0}));
  EXPECT_EQ(lookup->by_phone.at("+").name, "Ann Smith");
  // Empty and blank addresses are no keys.
  EXPECT_EQ(lookup->by_email.size(), 3u);
  EXPECT_FALSE(lookup->by_email.contains(""));
  EXPECT_FALSE(lookup->by_email.contains("  "));
}

TEST(ContactLookupResolve, by_phone_key_then_lower_cased_address) {
  ContactLookup lookup;
  lookup.by_phone["+4723456789"] = {"Ann", 1, 0};
  lookup.by_phone["+"] = {"No Digits", 2, 0};
  lookup.by_phone["+12"] = {"Short", 3, 0};
  lookup.by_phone["+123"] = {"Digits In Mail", 4, 0};
  lookup.by_email["ann@example.com"] = {"Ann Mail", 5, 0};
  lookup.by_social["twitter:ann"] = {"Social", 6, 0};

  EXPECT_EQ(resolve_handle(lookup, "23 45 67 89")->recordId, 1);
  EXPECT_EQ(resolve_handle(lookup, "ANN@Example.com")->recordId, 5);
  // A digit-less address gives the phone key "+", which must not name every such handle.
  EXPECT_FALSE(resolve_handle(lookup, "bob@example.com"));
  EXPECT_FALSE(resolve_handle(lookup, "12"));
  // Every handle is tried by its phone key first, addresses too.
  EXPECT_EQ(resolve_handle(lookup, "ann123@example.com")->recordId, 4);
  EXPECT_FALSE(resolve_handle(lookup, "twitter:ann"));
  EXPECT_FALSE(resolve_handle(lookup, "ann"));
}

TEST(ContactSearch, ranks_by_score_and_lists_blank_queries_in_display_order) {
  AddressBookHome home;
  home.source("A")
      .record(1, "Bob", "Annson")
      .record(2, "Ann")
      .record(3, "Carl")
      .record(4, "Anne", "Marie")
      .record(5, "anna");

  auto ids = [](const util::Result<std::vector<Contact>>& found) {
    std::vector<std::int64_t> out;
    for (const Contact& c : *found) out.push_back(c.recordId);
    return out;
  };
  auto found = search_contacts("ann", 10);
  ASSERT_TRUE(found) << found.error();
  // Then the two prefixes (0.85; their order within a source is the listing's), then the one
  // containing the query (0.7).
  auto rest = ids(found);
  ASSERT_EQ(rest.size(), 4u);
  std::sort(rest.begin() + 1, rest.begin() + 3);
  EXPECT_EQ(rest, (std::vector<std::int64_t>{2, 4, 5, 1}));
  EXPECT_EQ(ids(search_contacts("ann", 2)).size(), 2u);
  EXPECT_EQ(ids(search_contacts(" \t", 3)), (std::vector<std::int64_t>{2, 5, 4}));
  EXPECT_TRUE(search_contacts("", 0)->empty());
  EXPECT_TRUE(search_contacts("zed", 5)->empty());

  std::filesystem::remove_all(home.sources_folder());
  EXPECT_EQ(search_contacts("ann", 5).error(), "No AddressBook databases found");
}

}  // namespace
}  // namespace contacts
