// A real Chromium, headless, loads a small unpacked extension that talks to the host registered by
// install_manifest; what it sends must reach the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "bridge/host_files.h"
#include "bridge/registration.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"
#include "util/files.h"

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
  auto record = util::parse_json(util::files::read_text(instance_path("Default")).value_or(""));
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
    exec(db, R"(
      INSERT INTO connections (id, platform, status, method) VALUES ('c1', 'slack', 'active', 'extension');
      INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) VALUES ('c1', 'Default', 1);
      INSERT INTO conversations (platform, conversation_id, name, connection_id) VALUES ('slack', 'D1', 'Ann', 'c1');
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
  int sends_seen = 0;
  for (const auto& line : read_lines(activity_log_path())) {
    auto entry = util::parse_json(line);
    if (entry && (*entry)["action"] == "test:reply" && (*entry)["reply"]["type"] == "send_message")
      ++sends_seen;
  }
  EXPECT_EQ(sends_seen, 1) << "the send reached the extension once";
  shell->stop();
}

}  // namespace
}  // namespace native_messaging
