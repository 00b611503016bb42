#include "app/deep_links.h"

#include "support/app_fixture.h"

namespace {

// Without a query the last segment counts, once trailing slashes are dropped, even if it is the
// only one. In the cases with a query the platform value decides:
// "connect/x?tab=1&platform=tinder" gives "tinder", not "x", and "connect?tab=1" gives nothing
// rather than "connect". An empty value yields nullopt, which differs from an empty string.
TEST(DeepLinkPlatform, the_last_segment_else_the_platform_query_value) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"zomet://connect/whatsapp", "whatsapp"},
      {"zomet://connect/whatsapp/", "whatsapp"},
      {"zomet://connect/whatsapp///", "whatsapp"},
      {"zomet://linkedin", "linkedin"},
      {"  zomet://connect/Slack \n", "Slack"},  // trimmed, letter case kept
      {"zomet://connect/a%20b", "a%20b"},       // not decoded
      {"zomet://connect?platform=slack&source=ext", "slack"},
      {"zomet://connect/?platform=instagram", "instagram"},
      {"zomet://connect/x?tab=1&platform=tinder", "tinder"},
      {"zomet://connect?platform=", std::nullopt},
      {"zomet://connect?platform=&x=1", std::nullopt},
      {"zomet://connect?tab=1", std::nullopt},
      {"zomet://", std::nullopt},
      {" zomet:// ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, platform] : cases)
    EXPECT_EQ(app::deep_link_platform(url), platform) << url;
}

using DeepLinks = testing_support::AppFixture;

TEST_F(DeepLinks, each_opened_link_declares_its_platform_in_order_and_one_without_only_logs) {
  shell.open_url("zomet://connect/whatsapp");
  shell.open_url("zomet://connect?tab=1");
  shell.open_url("zomet://connect?platform=slack");
  // Two events for three links; their order shows the order of handling, which the sorted store
  // query below cannot.
  auto events = shell.events_after(0, std::chrono::milliseconds(0));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "open-connection");
  EXPECT_EQ(events[0].payload, "whatsapp");
  EXPECT_EQ(events[1].payload, "slack");
  EXPECT_EQ(log.count("deep link with no platform: zomet://connect?tab=1"), 1u);
  // One show, unminimize and focus for each declared platform; the link without one leaves the
  // window alone.
  EXPECT_EQ(shell.window_requests(), (std::vector<std::string>{"show", "unminimize", "focus",
                                                               "show", "unminimize", "focus"}));
  auto db = testing_support::open_store();
  EXPECT_EQ(testing_support::scalar(
                db,
                "SELECT group_concat(platform || '/' || method || '/' || label, ',') FROM "
                "(SELECT platform, method, label FROM connections ORDER BY platform)"),
            "slack/extension/Slack,whatsapp/extension/WhatsApp");
}

// A deep link's platform is held to the host's bound too, and the log quotes only the link's start.
TEST_F(DeepLinks, a_platform_longer_than_the_host_takes_declares_nothing) {
  shell.open_url("zomet://connect/" + std::string(200, 'p'));
  shell.open_url("zomet://connect/" + std::string(128, 'e'));
  auto events = shell.events_after(0, std::chrono::milliseconds(0));
  // The 200-byte name raises no event, while the one of exactly 128 bytes still goes through.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, std::string(128, 'e'));
  EXPECT_EQ(log.count("platform " + std::string(64, 'p') +
                      "\u2026 (200 bytes) refused: a platform name holds at most 128 bytes"),
            1u);
  // The link is 20 + 5000 = 5020 bytes long, so the log holds its first 64 bytes, the prefix and
  // 44 of the t's, and then the full length.
  const std::string long_link = "zomet://connect?tab=" + std::string(5000, 't');
  shell.open_url(long_link);
  EXPECT_EQ(log.count("deep link with no platform: " + long_link.substr(0, 64) + "\u2026 (" +
                      std::to_string(long_link.size()) + " bytes)"),
            1u);
}

}  // namespace
