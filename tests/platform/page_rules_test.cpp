/*
 * Pins two decisions about URLs: which links may_open_url lets out to another application, and
 * which addresses is_own_page accepts as the application's own page.
 */
#include "platform/page_rules.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PageRules, only_granted_schemes_open_with_their_default_application) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://example.org/a", true},
           {"http://example.org", true},
           {"HTTPS://example.org", true},
           {"mailto:someone@example.org", true},
           {"tel:+15551234", true},
           {"file:///etc/passwd", false},
           {"imessage://+15551234", false},
           {"slack://channel?id=C1", false},
           {"javascript:alert(1)", false},
           {"zomet://connect/slack", false},
           {"//example.org", false},
           {"", false},
           {"htt ps://example.org", false},
       })
    EXPECT_EQ(may_open_url(c.url), c.allowed) << c.url;
}

// The host has to match whole: "mainframe.example" begins with "main" and is still refused, so a
// bare prefix comparison would fail here.
TEST(PageRules, own_page_is_the_application_origin_only) {
  EXPECT_TRUE(is_own_page("zomet-app://main/index.html"));
  EXPECT_TRUE(is_own_page("zomet-app://main/assets/index-1.js"));
  EXPECT_TRUE(is_own_page("zomet-app://main"));
  EXPECT_FALSE(is_own_page("zomet-app://mainframe.example/index.html"));
  EXPECT_FALSE(is_own_page("zomet-app://other/index.html"));
  EXPECT_FALSE(is_own_page("https://main/index.html"));
  EXPECT_FALSE(is_own_page("about:blank"));
}

}  // namespace
}  // namespace platform
