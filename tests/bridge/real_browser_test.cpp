// A real Chromium, headless, loads a small unpacked extension that talks to the host registered by
// install_manifest; what it sends must reach the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "bridge/frames.h"
#include "bridge/host_files.h"
#include "bridge/registration.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"
#include "util/files.h"
#include "util/time.h"

namespace native_messaging {
namespace {

using testing_support::exec;
using testing_support::scalar;
using testing_support::TempHome;

// The id Chromium derives from the "key" in the test extension's manifest.
constexpr const char* kTestExtensionId = "opcioppmbhijgicldafkbfjdliffgdfa";

std::optional<fs::path> find_chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (fs::exists(candidate)) return fs::path(candidate);
  return std::nullopt;
}

// The reply the extension reported back for its snapshot, once it is in the activity log.
std::optional<util::Json> data_reply_seen_by_extension() {
  for (const auto& line : read_lines(activity_log_path())) {
    auto entry = util::parse_json(line);
    if (!entry || (*entry)["action"] != "test:reply") continue;
    const util::Json& reply = (*entry)["reply"];
    if (reply.contains("conversations") || reply.value("type", "") == "error") return reply;
  }
  return std::nullopt;
}

// The sends the extension reported receiving, in order.
std::vector<util::Json> sends_seen_by_extension() {
  std::vector<util::Json> sends;
  for (const auto& line : read_lines(activity_log_path())) {
    auto entry = util::parse_json(line);
    if (entry && (*entry)["action"] == "test:reply" && (*entry)["reply"]["type"] == "send_message")
      sends.push_back((*entry)["reply"]);
  }
  return sends;
}

// A browser under the test's own home and configuration folders, so nothing is registered in or
// read from the user's own.
struct BrowserHome {
  explicit BrowserHome(const TempHome& home)
      : user(home.path() / "user"), profile_folder(user / ".config" / "chromium") {
    fs::create_directories(profile_folder);
    setenv("HOME", user.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (user / ".config").c_str(), 1);
  }
  fs::path user;
  fs::path profile_folder;
};

// Starts headless Chromium with the test extension loaded; it connects to the registered host.
std::unique_ptr<platform::ChildProcess> start_chromium(const TempHome& home,
                                                       const BrowserHome& browser) {
  auto chromium = find_chromium();
  if (!chromium) return nullptr;
  fs::path extension = home.path() / "extension";
  fs::copy(ZOMET_TEST_EXTENSION_DIR, extension, fs::copy_options::recursive);
  platform::SpawnOptions options;
  options.environment = {{"HOME", browser.user.string()},
                         {"XDG_CONFIG_HOME", (browser.user / ".config").string()}};
  auto started = platform::ChildProcess::spawn(
      {chromium->string(), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + browser.profile_folder.string(),
       "--load-extension=" + extension.string(), "about:blank"},
      options);
  return started ? std::move(*started) : nullptr;
}

// The Slack conversation "D1" of connection "c1", whose browser is the profile "Default".
constexpr const char* kSlackConversation = R"(
  INSERT INTO connections (id, platform, status, method) VALUES ('c1', 'slack', 'active', 'extension');
  INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) VALUES ('c1', 'Default', 1);
  INSERT INTO conversations (platform, conversation_id, name, connection_id) VALUES ('slack', 'D1', 'Ann', 'c1');
)";

TEST(RealBrowser, headless_chromium_extension_reaches_the_store_through_the_registered_host) {
  auto chromium = find_chromium();
  ASSERT_TRUE(chromium) << "chromium is not installed (scripts/bootstrap installs it)";
  TempHome home;
  BrowserHome browser_home(home);
  {
    auto db = testing_support::open_store();
    exec(db,
         "INSERT INTO connections (id, platform, status, method) "
         "VALUES ('conn_browser', 'slack', 'pending', 'extension')");
  }
  auto installed = install_manifest(kTestExtensionId);
  ASSERT_TRUE(installed) << installed.error();

  auto browser = start_chromium(home, browser_home);
  ASSERT_TRUE(browser);

  // A generous bound inside the test's four minutes: a cold Chromium on a loaded machine is slow.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::optional<util::Json> reply;
  while (!(reply = data_reply_seen_by_extension()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(browser->pid(), SIGTERM);
  (void)browser->wait(std::chrono::seconds(10));

  ASSERT_TRUE(reply) << "the extension never reported an answer to its snapshot";
  EXPECT_EQ(
      *reply,
      (util::Json{{"type", "ack"}, {"conversations", 1}, {"messages", 1}, {"profile", "Default"}}));
  auto db = testing_support::open_store();
  EXPECT_EQ(scalar(db, "SELECT text FROM messages WHERE conversation_id = 'C-browser'"),
            "from the browser");
  EXPECT_EQ(scalar(db,
                   "SELECT chrome_profile_id FROM connection_sources "
                   "WHERE connection_id = 'conn_browser'"),
            "Default");
  auto record = util::parse_json(
      util::files::read_text(instance_path("Default"), util::files::FileKind::document)
          .value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["profileName"], "Test Person");
  EXPECT_EQ((*record)["version"], "0.0.1");
}

// The application registers the extension set up last; Chromium's extension connects, and the
// sends the application hands it go out once. A send too long for Chromium (which drops a longer
// message, and the connection with it) is refused where it is approved, and one found in the
// outbox anyway is settled: neither blocks the sends behind it.
TEST(RealBrowser, sends_reach_a_real_chromium_once_and_none_is_too_long_for_it) {
  ASSERT_TRUE(find_chromium()) << "chromium is not installed (scripts/bootstrap installs it)";
  TempHome home;
  BrowserHome browser_home(home);
  ASSERT_TRUE(setup_native_messaging(kTestExtensionId));
  {
    auto db = testing_support::open_store();
    exec(db, kSlackConversation);
    exec(db, R"(
      INSERT INTO actions (id, type, source_platform, target_ref, payload, status, updated_at) VALUES
        ('act_planted', 'send', 'slack', 'D1', 'x', 'executing', datetime('now', '-2 days'));
      INSERT INTO action_attempts (id, action_id, channel, state) VALUES
        ('att_planted', 'act_planted', 'browser', 'queued');
    )");
  }
  // A command no browser could take, left in the outbox by hand.
  util::Json planted = {{"type", "send_message"},
                        {"actionId", "act_planted"},
                        {"attemptId", "att_planted"},
                        {"text", std::string(2 << 20, 'x')}};
  ASSERT_TRUE(util::files::create_dirs(home.path() / "outbox"));
  ASSERT_TRUE(util::files::write_atomic(home.path() / "outbox" / "cmd-Default.json",
                                        util::dump_compact(planted)));

  auto shell =
      testing_support::TestShellProcess::start(home.path().string(), browser_home.user.string());
  ASSERT_TRUE(shell);
  auto add = [&](const std::string& text) {
    return shell
        ->invoke("add_action", {{"actionType", "send"},
                                {"sourcePlatform", "slack"},
                                {"targetRef", "D1"},
                                {"payload", text}})["value"]["id"]
        .get<std::string>();
  };
  const std::string big = add(std::string(2 << 20, 'y'));
  util::Json refused = shell->invoke("approve_action", {{"id", big}, {"approve", true}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Too long for the browser"))
      << refused.dump().substr(0, 200);
  const std::string small = add("hello from the test");
  ASSERT_EQ(shell->invoke("approve_action", {{"id", small}, {"approve", true}})["value"]["status"],
            "executing");

  auto browser = start_chromium(home, browser_home);
  ASSERT_TRUE(browser);
  auto db = testing_support::open_store();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (scalar(db, "SELECT status FROM actions WHERE id = '" + small + "'") != "done" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(browser->pid(), SIGTERM);
  (void)browser->wait(std::chrono::seconds(10));

  EXPECT_EQ(scalar(db, "SELECT status || ' ' || result FROM actions WHERE id = '" + small + "'"),
            "done browser-" + small);
  EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = '" + big + "'"), "proposed");
  EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = 'act_planted'"), "failed");
  EXPECT_TRUE(scalar(db, "SELECT error FROM actions WHERE id = 'act_planted'")
                  .starts_with("Too long for the browser"));
  EXPECT_EQ(sends_seen_by_extension().size(), 1u) << "the send reached the extension once";
  shell->stop();
}

// A send whose frame is as long as the host ever writes, the most Chromium takes, reaches the real
// Chromium whole; the send after it goes through as well.
TEST(RealBrowser, a_send_of_the_longest_frame_reaches_chromium_and_the_next_send_follows) {
  ASSERT_TRUE(find_chromium()) << "chromium is not installed (scripts/bootstrap installs it)";
  TempHome home;
  BrowserHome browser_home(home);
  ASSERT_TRUE(setup_native_messaging(kTestExtensionId));
  auto db = testing_support::open_store();
  exec(db, kSlackConversation);
  // The command the approval writes, with ids of the lengths the store gives: its text is sized so
  // that the frame's body is exactly kMaxBrowserMessage bytes.
  const util::Json shape = {{"_queuedAt", util::time::rfc3339(util::time::now())},
                            {"actionId", "act_000000000000"},
                            {"attemptId", "att_000000000000"},
                            {"conversationId", "D1"},
                            {"platform", "slack"},
                            {"text", ""},
                            {"type", "send_message"},
                            {"workspaceHint", nullptr}};
  const size_t text_bytes = kMaxBrowserMessage - util::dump_compact(shape).size();

  auto shell =
      testing_support::TestShellProcess::start(home.path().string(), browser_home.user.string());
  ASSERT_TRUE(shell);
  auto approved = [&](const std::string& text) {
    // Earlier sends out of the send guard's reach.
    exec(db, "UPDATE actions SET updated_at = datetime('now', '-2 days')");
    const std::string id = shell
                               ->invoke("add_action", {{"actionType", "send"},
                                                       {"sourcePlatform", "slack"},
                                                       {"targetRef", "D1"},
                                                       {"payload", text}})["value"]["id"]
                               .get<std::string>();
    util::Json answer = shell->invoke("approve_action", {{"id", id}, {"approve", true}});
    EXPECT_EQ(answer["value"]["status"], "executing") << answer.dump().substr(0, 200);
    return id;
  };
  const std::string longest = approved(std::string(text_bytes, 'y'));
  const std::string next = approved("the send after it");

  auto browser = start_chromium(home, browser_home);
  ASSERT_TRUE(browser);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (scalar(db, "SELECT status FROM actions WHERE id = '" + next + "'") != "done" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(browser->pid(), SIGTERM);
  (void)browser->wait(std::chrono::seconds(10));

  for (const std::string& id : {longest, next})
    EXPECT_EQ(scalar(db, "SELECT status || ' ' || result FROM actions WHERE id = '" + id + "'"),
              "done browser-" + id);
  auto sends = sends_seen_by_extension();
  ASSERT_EQ(sends.size(), 2u) << "each send reached the extension once";
  EXPECT_EQ(sends[0]["actionId"], longest);
  EXPECT_EQ(sends[0]["textBytes"], text_bytes);
  EXPECT_EQ(sends[0]["frameBytes"], kMaxBrowserMessage) << "the frame arrived whole";
  EXPECT_EQ(sends[1]["actionId"], next);
  shell->stop();
}

}  // namespace
}  // namespace native_messaging
