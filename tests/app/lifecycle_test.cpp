/*
 * Exercises start-up, window handling, exit and repeated launches at two levels. Some tests work
 * on an application and a shell inside the test process and call single steps directly; the others
 * run the test shell as a child process and judge it by its answers, window state, files and exit
 * code. Where a test launches twice, both launches get the same home folder: while the first still
 * runs, the second hands over to it, and after a stop the second picks up what the first has
 * stored.
 */
#include "app/lifecycle.h"

#include <fstream>
#include <thread>

#include "bridge/frames.h"
#include "platform/process.h"
#include "store/connections.h"
#include "support/app_fixture.h"
#include "support/test_extension.h"
#include "support/test_shell_process.h"
#include "util/files.h"

namespace {

using testing_support::AppFixture;
using testing_support::TempHome;
using testing_support::TestShellProcess;
namespace fs = std::filesystem;

TEST(Lifecycle, a_store_that_cannot_be_opened_stops_start_up_with_the_message) {
  TempHome home;
  // A plain file at this path makes creating the folder fail for any user, even one whom file
  // permissions would not hold back.
  std::ofstream(home.path() / "data") << "a file where the data folder belongs";
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  options.merge_stderr = true;
  options.environment = {{"ZOMET_HOME", home.path().string()}, {"HOME", home.path().string()}};
  auto child = platform::ChildProcess::spawn({ZOMET_TEST_SHELL}, options);
  ASSERT_TRUE(child) << child.error();
  // Output is read to its end before the wait, so the child cannot get stuck on a full pipe. The
  // read loop ends when the child's side of the pipe is closed.
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = ::read((*child)->stdout_fd(), buffer, sizeof buffer)) > 0) output.append(buffer, n);
  EXPECT_EQ(*(*child)->wait(std::chrono::seconds(10)), 1);
  EXPECT_TRUE(output.starts_with("Failed to initialize database: Failed to create data dir: "))
      << output;
}

using LifecycleApp = AppFixture;

TEST_F(LifecycleApp, closing_the_window_hides_it_and_refuses_the_close) {
  // The handlers are installed by run_application; here they are installed as it does.
  shell.on_close_requested([this] {
    (void)shell.hide_window();
    // Returning false is what refuses the close, and `request_close` passes that answer on.
    return false;
  });
  EXPECT_FALSE(shell.request_close());
  EXPECT_FALSE(*shell.is_window_visible());
  app::bring_window_forward(shell);
  EXPECT_TRUE(*shell.is_window_visible());
  // The "hide" comes from the refused close and the other three from `bring_window_forward`, in
  // the order they were asked for.
  EXPECT_EQ(shell.window_requests(),
            (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
}

TEST_F(LifecycleApp, without_whatsapp_credentials_setup_declares_nothing) {
  auto connections = value("list_connections");
  EXPECT_EQ(connections, util::Json::array());
}

// Counts kills in a variable of the test, because the test hands the object over to the slot and
// keeps no pointer to it.
class FakeSidecar : public app::SidecarProcess {
 public:
  explicit FakeSidecar(int& kills) : kills_(kills) {}
  void kill() override { ++kills_; }

 private:
  int& kills_;
};

TEST_F(LifecycleApp, exit_kills_started_clients_and_skips_a_poisoned_slot) {
  int kills = 0;
  app::exit_step(application);  // nothing started: nothing to kill
  **application.state<app::WhatsAppState>()->client.lock() = std::make_shared<FakeSidecar>(kills);
  try {
    // The exception leaves this block while the lock is held, and that is what poisons the slot.
    // The catch only keeps the test running.
    auto slot = application.state<app::SidecarState>()->client.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  app::exit_step(application);
  EXPECT_EQ(kills, 1);  // the WhatsApp client; the poisoned intelligence slot is left alone
}

TEST(LifecycleSetup, whatsapp_credentials_declare_the_local_whatsapp_connection) {
  TempHome home;
  fs::create_directories(home.path() / "whatsapp" / "auth");
  // An empty JSON object is enough for setup to declare the connection.
  std::ofstream(home.path() / "whatsapp" / "auth" / "creds.json") << "{}";
  setenv("HOME", home.path().c_str(), 1);
  platform::HeadlessShell shell;
  app::Application application(shell);
  ASSERT_TRUE(app::setup(application));
  auto db = testing_support::open_store();
  EXPECT_EQ(testing_support::scalar(
                db, "SELECT platform || '/' || method || '/' || label FROM connections"),
            "whatsapp/local/WhatsApp");
}

TEST(TestShell, serves_commands_events_and_window_state_to_token_holders_only) {
  TempHome home;
  fs::create_directories(home.path() / "user");
  auto shell = TestShellProcess::start(home.path().string(), (home.path() / "user").string());
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->invoke("set_setting", {{"key", "k"}, {"value", "v"}}),
            (util::Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(shell->invoke("get_setting", {{"key", "k"}}),
            (util::Json{{"ok", true}, {"value", "v"}}));
  EXPECT_EQ(shell->invoke("no_such_command"),
            (util::Json{{"ok", false}, {"error", "Unknown command: no_such_command"}}));
  // A missing token and a wrong one get the same refusal.
  EXPECT_EQ(shell->status_of("/window", ""), 403);
  EXPECT_EQ(shell->status_of("/window", "wrong"), 403);
  EXPECT_EQ(shell->status_of("/window", shell->token()), 200);

  // A second launch for the same Zomet folder hands over and ends; the window comes forward.
  EXPECT_EQ(
      testing_support::run_second_launch(home.path().string(), (home.path() / "user").string()), 0);
  util::Json window;
  // Waits at most 100 times 20 ms, about two seconds. If the three requests have not come by then,
  // the loop just ends and the expectation below reports what did arrive.
  for (int attempt = 0; attempt < 100; ++attempt) {  // the handover is handled on its own thread
    window = shell->window();
    if (window["requests"].size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(window["requests"], (util::Json{"show", "unminimize", "focus"}));
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(shell->stop(), 0);
}

// Every start registers the extension id that setup_native_messaging last set up (the built-in
// one before any), and the launcher it writes runs a program that serves as the host.
TEST(TestShell, a_start_registers_the_extension_set_up_last_and_its_launcher_is_a_host) {
  TempHome home;
  const fs::path user = home.path() / "user";
  fs::create_directories(user / ".config" / "chromium");
  setenv("XDG_CONFIG_HOME", (user / ".config").c_str(), 1);
  const fs::path manifest =
      user / ".config" / "chromium" / "NativeMessagingHosts" / "com.zomet.bridge.json";
  // Gives null when the manifest cannot be read, so a missing file shows up as a failed comparison
  // rather than a crash.
  auto allowed = [&] {
    auto text = util::files::read_text(manifest, util::files::FileKind::document);
    return text ? util::Json::parse(*text)["allowed_origins"] : util::Json();
  };
  // Extension ids are 32 letters from a to p, so this one has a valid form and differs from the
  // built-in one.
  const std::string other = "ponmlkjihgfedcbaponmlkjihgfedcba";
  {
    auto first = TestShellProcess::start(home.path().string(), user.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(allowed(),
              util::Json::array({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}));
    EXPECT_EQ(first->invoke("setup_native_messaging", {{"extensionId", other}})["ok"], true);
    // The first shell has to be gone before the next start, or that launch would hand over to it
    // and end.
    EXPECT_EQ(first->stop(), 0);
  }
  auto second = TestShellProcess::start(home.path().string(), user.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(allowed(), util::Json::array({"chrome-extension://" + other + "/"}));

  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  // Runs the launcher the way a browser does, with the calling extension's origin as its argument
  // and messages passed over stdin and stdout.
  auto host = platform::ChildProcess::spawn(
      {(home.path() / "bin" / "zomet-native-host").string(), "chrome-extension://" + other + "/"},
      options);
  ASSERT_TRUE(host);
  ASSERT_TRUE(util::files::write_all((*host)->stdin_fd(),
                                     native_messaging::encode_frame({{"type", "ping"}})));
  auto pong = testing_support::read_frame((*host)->stdout_fd(), std::chrono::seconds(20));
  ASSERT_TRUE(pong);
  EXPECT_EQ(util::Json::parse(*pong), (util::Json{{"type", "pong"}}));
  (*host)->close_stdin();
  // Closing stdin is how the host learns that the browser is gone, and it should then end by
  // itself with 0. A wait that fails becomes -1, which cannot pass for a clean exit.
  EXPECT_EQ((*host)->wait(std::chrono::seconds(20)).value_or(-1), 0);
  EXPECT_EQ(second->stop(), 0);
}

TEST(TestShell, a_second_launch_with_a_link_declares_its_platform_in_the_running_instance) {
  TempHome home;
  fs::create_directories(home.path() / "user");
  auto shell = TestShellProcess::start(home.path().string(), (home.path() / "user").string());
  ASSERT_TRUE(shell);
  EXPECT_EQ(testing_support::run_second_launch(
                home.path().string(), (home.path() / "user").string(), {"zomet://connect/slack"}),
            0);
  // The second launch can end before the running instance has dealt with the link, so the test
  // waits for the event before it lists the connections.
  auto event = shell->next_event("open-connection", std::chrono::seconds(10));
  EXPECT_EQ(event["data"], "slack");
  auto connections = shell->invoke("list_connections");
  ASSERT_EQ(connections["value"].size(), 1u);
  EXPECT_EQ(connections["value"][0]["platform"], "slack");
  EXPECT_EQ(connections["value"][0]["label"], "Slack");
}

TEST(TestShell, a_call_nested_100000_deep_answers_the_depth_error_and_the_shell_keeps_serving) {
  TempHome home;
  fs::create_directories(home.path() / "user");
  auto shell = TestShellProcess::start(home.path().string(), (home.path() / "user").string());
  ASSERT_TRUE(shell);
  // At this depth a parser that recurses without a limit could run out of stack and take the whole
  // process down.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const util::Json refused = {{"ok", false},
                              {"error", "Invalid JSON: nested deeper than 512 levels"}};
  EXPECT_EQ(
      shell->invoke_text(R"({"cmd":"update_connection","args":{"id":"c","update":)" + deep + "}}"),
      refused);
  // These braces are never closed, yet the answer is still the depth error: the limit is hit
  // before the end of the text matters.
  EXPECT_EQ(shell->invoke_text(R"({"cmd":"set_setting","args":)" + std::string(100000, '{')),
            refused);
  // A setting written and read back by the same process shows that neither refusal brought it
  // down.
  EXPECT_EQ(shell->invoke("set_setting", {{"key", "k"}, {"value", "v"}}),
            (util::Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(shell->invoke("get_setting", {{"key", "k"}}),
            (util::Json{{"ok", true}, {"value", "v"}}));
  EXPECT_EQ(shell->stop(), 0);
}

}  // namespace
