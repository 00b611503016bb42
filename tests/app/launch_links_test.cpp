/*
 * Covers how links are picked out of a launch's arguments, first by calling `deep_links` directly
 * and then through a shell process started with a link. The second test follows one malformed link
 * from the command line to the `list_connections` answer and on into the stored tables, which it
 * reads once the shell has stopped.
 */
#include <gtest/gtest.h>

#include "app/lifecycle.h"
#include "support/strict_utf8.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"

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
  // An argument is any byte string: what is not UTF-8 becomes U+FFFD before a link is read.
  EXPECT_EQ(deep_links({"zomet",
                        "zomet://connect/ab\xff"
                        "cd",
                        "zomet://x\xc3"}),
            (std::vector<std::string>{"zomet://connect/ab\xef\xbf\xbd"
                                      "cd",
                                      "zomet://x\xef\xbf\xbd"}));
}

TEST(LaunchLinks, a_first_launch_link_that_is_not_utf8_leaves_only_valid_text_in_the_store) {
  testing_support::TempHome home;
  std::filesystem::create_directories(home.path() / "user");
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and c and d are hex digits.
  auto shell = testing_support::TestShellProcess::start(home.path().string(),
                                                        (home.path() / "user").string(),
                                                        {"zomet://connect/ab\xff"
                                                         "cd"});
  ASSERT_TRUE(shell);
  std::vector<std::string> platforms;
  const util::Json connections = shell->invoke("list_connections");
  ASSERT_TRUE(connections.is_object()) << "no answer";
  for (const auto& connection : connections.value("value", util::Json::array()))
    platforms.push_back(connection["platform"]);
  EXPECT_EQ(platforms, std::vector<std::string>{"ab\xef\xbf\xbd"
                                                "cd"});
  EXPECT_EQ(shell->stop(), 0);

  auto db = testing_support::open_store();
  std::string tables = testing_support::scalar(db,
                                               "SELECT group_concat(name, ' ') FROM sqlite_master "
                                               "WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  std::vector<std::string> names;
  // Splits the names at spaces. For the last name `find` returns npos, which `min` cuts to the
  // size: with "ab cd", `at` goes 0, 3, 6 and the loop ends.
  for (size_t at = 0; at < tables.size();) {
    size_t end = std::min(tables.find(' ', at), tables.size());
    names.push_back(tables.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(testing_support::strict_utf8_failures(home.db_path(), names),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace app
