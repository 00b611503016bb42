// The real window on a virtual X display: the executable starts with a temporary Zomet folder
// holding a few conversations (delivered through the real host) and a proposed action, its page
// makes command round trips through the WebKit bridge and draws the Inbox, a screenshot of the
// screen is kept for a person to look at (build/artefacts/window.png), and a second launch with a
// link is handed to the running instance, which shows Connections
// (build/artefacts/connections.png).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "platform/process.h"
#include "store/actions.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
#include "support/virtual_display.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::ChildOutput;
using testing_support::wait_until;

// A few conversations as the browser extension and the local sources deliver them, and a reply
// that the agent proposed, so the window shows a working Inbox.
void fill_fixture_store() {
  auto ago = [](int minutes) {
    return util::time::rfc3339(util::time::now() - std::chrono::minutes(minutes));
  };
  auto conversation = [&](const std::string& id, const std::string& person, const std::string& name,
                          int minutes, const std::string& theirs, const std::string& mine) {
    util::Json messages = util::Json::array();
    messages.push_back({{"id", id + "-1"},
                        {"senderId", person},
                        {"senderName", name},
                        {"text", theirs},
                        {"timestamp", ago(minutes + 1)}});
    if (!mine.empty())
      messages.push_back({{"id", id + "-2"},
                          {"senderId", "me"},
                          {"isFromMe", true},
                          {"text", mine},
                          {"timestamp", ago(minutes)}});
    return util::Json{{"conversationId", id},
                      {"participants", {{{"id", person}, {"name", name}}}},
                      {"lastActivityAt", ago(minutes)},
                      {"unreadCount", mine.empty() ? 1 : 0},
                      {"messages", messages}};
  };
  util::Json platforms = {
      {"slack",
       {{"conversations",
         {conversation("D01", "U01", "Anna Berg", 4, "Can you review the deck before 3?", ""),
          conversation("D02", "U02", "Bob Stone", 95, "Shipped the fix", "Thanks, looks good")}}}},
      {"whatsapp",
       {{"conversations",
         {conversation("wa-1", "+4915100000001", "Eve", 30, "Dinner on Friday?", "")}}}},
      {"linkedin",
       {{"conversations",
         {conversation("2-abc", "li-7", "Carl Nyberg", 300, "Open to a chat about the role?",
                       "")}}}},
  };
  testing_support::TestExtension extension;
  extension.send({{"type", "data"}, {"platforms", platforms}});
  auto ack = extension.receive();
  ASSERT_TRUE(ack && (*ack)["type"] == "ack") << (ack ? ack->dump() : "no answer");
  extension.close_input();
  extension.wait_exit();

  auto db = testing_support::open_store();
  auto proposed = local_state::add_action(db, "kavor", "reply",
                                          {.source_platform = "whatsapp",
                                           .source_conversation_id = "wa-1",
                                           .source_message_id = std::nullopt,
                                           .from_connection_id = std::nullopt,
                                           .target_kind = std::nullopt,
                                           .target_ref = "+4915100000001",
                                           .payload = "Friday works, 8pm at the usual place?"});
  ASSERT_TRUE(proposed) << proposed.error();
}

TEST(RealWindow, window_serves_the_page_bridges_commands_and_takes_a_second_launch) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "user");
  fill_fixture_store();
  if (HasFatalFailure()) return;

  auto xvfb = testing_support::VirtualDisplay::start();
  ASSERT_TRUE(xvfb);
  const std::string display = xvfb->name();

  platform::SpawnOptions options{.pipe_stdout = true,
                                 .merge_stderr = true,
                                 .environment = {{"DISPLAY", display},
                                                 {"ZOMET_HOME", home.path().string()},
                                                 {"HOME", (home.path() / "user").string()},
                                                 {"SPDLOG_LEVEL", "debug"}}};
  auto app = platform::ChildProcess::spawn({ZOMET_EXE}, options);
  ASSERT_TRUE(app) << app.error();
  ChildOutput app_output((*app)->stdout_fd());

  // The page's start-up calls come back through the bridge.
  EXPECT_TRUE(app_output.wait_for("page call get_setting answered ok", 40s)) << app_output.text();

  // The Inbox is on the page once its approval queue asks for the proposed actions (after the
  // document is loaded); by the queue's second poll, 2.5 s later, the window has drawn it.
  EXPECT_TRUE(app_output.wait_for("page call load_conversations answered ok", 40s))
      << app_output.text();
  EXPECT_TRUE(app_output.wait_for("page call list_actions answered", 20s)) << app_output.text();
  size_t first_queue_poll = app_output.text().find("page call list_actions answered");
  EXPECT_TRUE(wait_until(
      [&] {
        return app_output.text().find("page call list_actions answered", first_queue_poll + 1) !=
               std::string::npos;
      },
      20s))
      << app_output.text();
  fs::path artefacts = ZOMET_ARTEFACT_DIR;
  fs::create_directories(artefacts);
  // On a loaded machine the window may answer the page's calls before it has painted them, so an
  // empty-looking screenshot is taken again until the drawing shows or 20 s have passed.
  auto take_screenshot = [&](const char* name) {
    fs::path shot = artefacts / name;
    auto shoot = [&] {
      fs::remove(shot);
      auto screenshot =
          platform::ChildProcess::spawn({ZOMET_SCREENSHOT_EXE, shot.string()}, options);
      if (!screenshot) return false;
      auto shot_status = (*screenshot)->wait(20s);
      return shot_status && *shot_status == 0 && fs::exists(shot) && fs::file_size(shot) > 10'000u;
    };
    EXPECT_TRUE(wait_until(shoot, 20s)) << "the screenshot looks empty: " << app_output.text();
  };
  take_screenshot("window.png");

  // A second launch hands its link to the running instance and ends at once.
  auto second = platform::ChildProcess::spawn({ZOMET_EXE, "zomet://connect/slack"}, options);
  ASSERT_TRUE(second) << second.error();
  ChildOutput second_output((*second)->stdout_fd());
  auto status = (*second)->wait(15s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0) << second_output.text();
  // The link switches the window to Connections, drawn once its activity panel has answered.
  EXPECT_TRUE(app_output.wait_for("page call recent_activity answered", 20s)) << app_output.text();
  // The view's first calls are answered before the window has drawn it; its next poll of the
  // connections, 5 s later, comes after.
  size_t activity = app_output.text().find("page call recent_activity answered");
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string text = app_output.text();
        size_t first = text.find("page call list_connections answered", activity);
        return first != std::string::npos &&
               text.find("page call list_connections answered", first + 1) != std::string::npos;
      },
      15s))
      << app_output.text();
  take_screenshot("connections.png");
  auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(bytes(artefacts / "connections.png"), bytes(artefacts / "window.png"))
      << "the window still shows what it showed before the link";
  // The running instance goes on: its page polls the connections again 5 s after start-up.
  EXPECT_TRUE(app_output.wait_for("page call list_connections answered", 10s));
  size_t first_poll = app_output.text().find("page call list_connections");
  EXPECT_TRUE(wait_until(
      [&] {
        return app_output.text().find("page call list_connections", first_poll + 1) !=
               std::string::npos;
      },
      10s))
      << app_output.text();

  ::kill((*app)->pid(), SIGTERM);
  (void)(*app)->wait(10s);
}

}  // namespace
