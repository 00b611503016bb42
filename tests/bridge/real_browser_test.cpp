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

TEST(RealBrowser, headless_chromium_extension_reaches_the_store_through_the_registered_host) {
  auto chromium = find_chromium();
  ASSERT_TRUE(chromium) << "chromium is not installed (scripts/bootstrap installs it)";
  TempHome home;
  fs::path user_home = home.path() / "user";
  fs::path profile_folder = user_home / ".config" / "chromium";
  fs::create_directories(profile_folder);
  setenv("HOME", user_home.c_str(), 1);
  {
    auto db = testing_support::open_store();
    exec(db, "INSERT INTO connections (id, platform, status, method) "
             "VALUES ('conn_browser', 'slack', 'pending', 'extension')");
  }
  auto installed = install_manifest(kTestExtensionId);
  ASSERT_TRUE(installed) << installed.error();

  fs::path extension = home.path() / "extension";
  fs::copy(ZOMET_TEST_EXTENSION_DIR, extension, fs::copy_options::recursive);

  platform::SpawnOptions options;
  options.environment = {{"HOME", user_home.string()}};
  auto browser = platform::ChildProcess::spawn(
      {chromium->string(), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile_folder.string(), "--load-extension=" + extension.string(),
       "about:blank"},
      options);
  ASSERT_TRUE(browser) << browser.error();

  // A generous bound inside the test's four minutes: a cold Chromium on a loaded machine is slow.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::optional<util::Json> reply;
  while (!(reply = data_reply_seen_by_extension()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill((*browser)->pid(), SIGTERM);
  (void)(*browser)->wait(std::chrono::seconds(10));

  ASSERT_TRUE(reply) << "the extension never reported an answer to its snapshot";
  EXPECT_EQ(*reply, (util::Json{{"type", "ack"},
                                {"conversations", 1},
                                {"messages", 1},
                                {"profile", "Default"}}));
  auto db = testing_support::open_store();
  EXPECT_EQ(scalar(db, "SELECT text FROM messages WHERE conversation_id = 'C-browser'"),
            "from the browser");
  EXPECT_EQ(scalar(db, "SELECT chrome_profile_id FROM connection_sources "
                       "WHERE connection_id = 'conn_browser'"),
            "Default");
  auto record = util::parse_json(util::files::read_text(instance_path("Default")).value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["profileName"], "Test Person");
  EXPECT_EQ((*record)["version"], "0.0.1");
}

}  // namespace
}  // namespace native_messaging
