// Quitting the real window on a virtual X display: a quit during a Gmail send takes the window
// off the screen at once and ends the process only once the send is done; with no tray host to
// show the icon, the window manager's close ends the application; with one, it hides the window,
// and the quit says nothing of the tray.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "fixtures/gmail_thread.h"
#include "platform/process.h"
#include "store/actions.h"
#include "support/fake_gog.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
#include "support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::ChildOutput;
using testing_support::wait_until;

class RealWindowQuit : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "user");
    display = testing_support::VirtualDisplay::start();
    ASSERT_TRUE(display);
  }

  void launch(std::vector<std::pair<std::string, std::string>> extra = {}) {
    platform::SpawnOptions options{.pipe_stdout = true,
                                   .merge_stderr = true,
                                   .environment = {{"DISPLAY", display->name()},
                                                   {"ZOMET_HOME", home.path().string()},
                                                   {"HOME", (home.path() / "user").string()},
                                                   {"SPDLOG_LEVEL", "info"}}};
    for (auto& variable : extra) options.environment.push_back(std::move(variable));
    auto child = platform::ChildProcess::spawn({ZOMET_EXE}, options);
    ASSERT_TRUE(child) << child.error();
    app = std::move(*child);
    output = std::make_unique<ChildOutput>(app->stdout_fd());
  }

  // The window's map state as the X server holds it: "viewable", "unmapped" or "none".
  std::string window_state() { return probe("state"); }
  // What the window manager's close button sends.
  void close_window() { probe("close"); }

  std::string probe(const char* what) {
    auto child = platform::ChildProcess::spawn(
        {ZOMET_WINDOW_PROBE, what, "Zomet"},
        {.pipe_stdout = true, .environment = {{"DISPLAY", display->name()}}});
    if (!child) return child.error();
    std::string text = testing_support::read_to_end((*child)->stdout_fd());
    (void)(*child)->wait(20s);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  testing_support::TempHome home;
  std::unique_ptr<testing_support::VirtualDisplay> display;
  std::unique_ptr<platform::ChildProcess> app;
  std::unique_ptr<ChildOutput> output;
};

TEST_F(RealWindowQuit, a_quit_during_a_send_unmaps_the_window_at_once_and_ends_after_the_send) {
  testing_support::FakeGog gog(home.path() / "gog");
  gog.answer("send", {{"id", "sent-1"}});
  gog.fixture("send.sleep", "20\n");
  std::string id;
  {
    auto db = testing_support::open_store();
    fixtures::seed_gmail_thread(db);
    testing_support::exec(
        db, "INSERT INTO settings (key, value) VALUES ('agent_autosend_enabled', 'true')");
    auto action = local_state::add_action(db, "kavor", "reply",
                                          {.source_platform = "gmail",
                                           .source_conversation_id = std::nullopt,
                                           .source_message_id = std::nullopt,
                                           .from_connection_id = std::nullopt,
                                           .target_kind = std::nullopt,
                                           .target_ref = "T1",
                                           .payload = "See you"});
    ASSERT_TRUE(action) << action.error();
    id = action->id;
    testing_support::exec(db, "UPDATE actions SET status = 'approved' WHERE id = '" + id + "'");
  }
  launch({{"ZOMET_GOG_BIN", testing_support::fake_gog_path().string()},
          {"FAKE_GOG_DIR", (home.path() / "gog").string()}});
  ASSERT_TRUE(wait_until([&] { return window_state() == "viewable"; }, 60s)) << output->text();
  // The send has begun once the fake client sleeps (it writes its pid first).
  ASSERT_TRUE(wait_until([&] { return fs::exists(home.path() / "gog" / "send.pid"); }, 60s))
      << output->text();

  ::kill(app->pid(), SIGTERM);
  // The loop has ended (the window was hidden before it did) and the log names the send.
  ASSERT_TRUE(output->wait_for("Quitting once this work ends: ", 20s)) << output->text();
  EXPECT_TRUE(output->wait_for("sending action " + id, 1s)) << output->text();
  // Off the screen while the send still runs: the action is not done yet.
  EXPECT_TRUE(wait_until([&] { return window_state() != "viewable"; }, 10s)) << output->text();
  {
    auto db = testing_support::open_store();
    EXPECT_NE(testing_support::scalar(db, "SELECT status FROM actions WHERE id = '" + id + "'"),
              "done");
  }
  auto ended = app->wait(90s);
  ASSERT_TRUE(ended) << ended.error() << output->text();
  EXPECT_EQ(*ended, 0) << output->text();
  auto db = testing_support::open_store();
  EXPECT_EQ(
      testing_support::scalar(
          db, "SELECT status || '|' || IFNULL(result, '-') FROM actions WHERE id = '" + id + "'"),
      "done|sent-1");
  size_t sends = 0;
  for (const auto& call : gog.calls())
    if (std::find(call.begin(), call.end(), "send") != call.end()) ++sends;
  EXPECT_EQ(sends, 1u);
}

TEST_F(RealWindowQuit, with_no_tray_host_the_window_managers_close_ends_the_application) {
  // A desktop session names its runtime folder; without one the toolkit would make ~/.cache to
  // stand in for it.
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  launch({{"XDG_RUNTIME_DIR", (home.path() / "run").string()}});
  ASSERT_TRUE(output->wait_for("No tray host took the icon", 60s)) << output->text();
  ASSERT_EQ(window_state(), "viewable") << output->text();
  close_window();
  auto ended = app->wait(60s);
  ASSERT_TRUE(ended) << ended.error() << output->text();
  EXPECT_EQ(*ended, 0) << output->text();
  EXPECT_NE(output->text().find("Window closed with no tray icon shown: quitting"),
            std::string::npos)
      << output->text();
  // A start and a quit keep everything in the Zomet folder, the web view's data included: the
  // home folder (which holds no browser to register with) stays as it was.
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(home.path() / "user"))
    written.push_back(entry.path().string());
  EXPECT_EQ(written, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(home.path() / "webkit"));
}

TEST_F(RealWindowQuit, with_a_tray_host_closing_hides_the_window_and_the_application_goes_on) {
  auto tray = platform::ChildProcess::spawn(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request"},
      {.environment = {{"DISPLAY", display->name()}}});
  ASSERT_TRUE(tray) << tray.error();
  launch();
  ASSERT_TRUE(output->wait_for("Tray icon shown by a tray host", 60s)) << output->text();
  ASSERT_TRUE(wait_until([&] { return window_state() == "viewable"; }, 60s)) << output->text();
  close_window();
  EXPECT_TRUE(wait_until([&] { return window_state() == "unmapped"; }, 30s)) << output->text();
  auto ended = app->reap_if_ended();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_FALSE(*ended) << output->text();
  EXPECT_EQ(output->text().find("Window closed with no tray icon shown"), std::string::npos);

  ::kill(app->pid(), SIGTERM);
  auto status = app->wait(60s);
  ASSERT_TRUE(status) << status.error() << output->text();
  EXPECT_EQ(*status, 0) << output->text();
  // The quit takes the icon off the tray, which is no news of the tray host.
  EXPECT_EQ(output->text().find("not shown by any tray host"), std::string::npos) << output->text();
  (*tray)->terminate(5s);
}

}  // namespace
