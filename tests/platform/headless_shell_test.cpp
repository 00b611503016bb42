#include "platform/headless_shell.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Links of launches that come while the application is still being set up are kept for the
// link handler, in the order they came, and then delivered as they come.
TEST(HeadlessShell, urls_opened_before_the_handler_is_set_wait_for_it_in_order) {
  platform::HeadlessShell shell;
  std::thread([&] {
    shell.open_url("zomet://connect/p1");
    shell.open_url("zomet://connect/p2");
  }).join();
  std::vector<std::string> delivered;
  shell.on_open_url([&](const std::string& url) { delivered.push_back(url); });
  shell.open_url("zomet://connect/p3");
  EXPECT_EQ(delivered, (std::vector<std::string>{"zomet://connect/p1", "zomet://connect/p2",
                                                 "zomet://connect/p3"}));
}

}  // namespace
