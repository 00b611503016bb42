#include <gtest/gtest.h>

#include "app/lifecycle.h"

namespace app {
namespace {

TEST(LaunchLinks, zomet_urls_among_a_launch_arguments_are_taken_in_order) {
  EXPECT_EQ(deep_links({"/usr/bin/zomet", "--verbose", "zomet://connect/slack", "https://x.org",
                        "ZOMET://linkedin", "zomet:", "zometx://a", "zomet://connect?platform=x"}),
            (std::vector<std::string>{"zomet://connect/slack", "ZOMET://linkedin",
                                      "zomet://connect?platform=x"}));
  // The program path is never a link, whatever it is called.
  EXPECT_TRUE(deep_links({"zomet://connect/slack"}).empty());
  EXPECT_TRUE(deep_links({}).empty());
}

}  // namespace
}  // namespace app
