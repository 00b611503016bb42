/*
 * Registers the native messaging host for browsers that exist only as folders in a temporary home,
 * then checks the outcome on disk and in the returned text. A test first creates browser
 * configuration folders, then calls the install, status or open function, and compares messages,
 * manifest JSON and launcher text, often to the byte. What the tests steer by is process-wide:
 * HOME, XDG_CONFIG_HOME and ZOMET_HOME decide where files go, so they must be set before the call
 * under test. Where another program would be started, recorders take its place and report the
 * arguments they were given.
 */
#include "bridge/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/system_folders.h"
#include "support/fake_programs.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"
#include "util/files.h"

namespace native_messaging {
namespace {

using testing_support::FakePrograms;
using testing_support::TempHome;
namespace files = util::files;

// Sixteen letters a to p, twice: exactly the 32 letters that install_manifest accepts.
constexpr const char* kId = "abcdefghijklmnopabcdefghijklmnop";

// A temporary Zomet folder and a temporary user home folder inside it.
class Registration : public testing::Test {
 protected:
  // HOME has to point into the temporary folder before the test body runs, or the install would
  // look for browsers in the real user's ~/.config and write manifests there.
  Registration() : user_home_(home_.path() / "user") {
    fs::create_directories(user_home_);
    setenv("HOME", user_home_.c_str(), 1);
    // An absolute value inherited from the developer's session would replace ~/.config, and the
    // folders made by add_browser would not be found.
    unsetenv("XDG_CONFIG_HOME");
  }
  // The configuration folder alone makes a browser count as present; no program has to exist. Call
  // it before install_manifest, which looks for the folders when it runs.
  void add_browser(const std::string& folder) {
    fs::create_directories(user_home_ / ".config" / folder);
  }
  // Only builds the path and creates nothing. It assumes ~/.config, so a test that sets
  // XDG_CONFIG_HOME to another folder has to build its own path.
  fs::path manifest_in(const std::string& folder) {
    return user_home_ / ".config" / folder / "NativeMessagingHosts" / "com.zomet.bridge.json";
  }

  // Must stay declared before user_home_: members are initialised in declaration order, and
  // user_home_ is built from this one's path.
  TempHome home_;
  fs::path user_home_;
};

TEST_F(Registration, without_a_browser_the_launcher_is_still_written_and_executable) {
  auto result = install_manifest(kId);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "No browser found to register the native host in. Tried: no Chromium-family browser "
            "detected");
  struct stat info {};
  ASSERT_EQ(::stat(host_script_path().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. What remains must be read, write and execute
  // for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A launcher without a manifest does not count as installed.
  EXPECT_FALSE(is_installed());
}

// A launcher starts this program, so none is written that names a program no longer there (this
// one's file replaced or removed while it runs); the answer says why and the launcher stays as it
// was.
TEST_F(Registration, no_launcher_names_a_program_that_is_gone) {
  add_browser("chromium");
  const fs::path copy = home_.path() / "zomet-copy";
  ASSERT_TRUE(fs::copy_file(ZOMET_TEST_SHELL, copy));
  // The shell runs from a copy so that its file can be deleted while it runs, without touching the
  // program the other tests use.
  auto shell = testing_support::TestShellProcess::start(
      home_.path().string(), user_home_.string(), {}, std::chrono::seconds(20), copy.string());
  ASSERT_TRUE(shell);
  // The launcher already exists once the shell has started. This text is the baseline for the last
  // check, which shows that the refused setup did not rewrite it.
  const std::string launcher =
      files::read_text(host_script_path(), util::files::FileKind::document).value_or("");
  ASSERT_NE(launcher.find("'" + copy.string() + "'"), std::string::npos) << launcher;
  fs::remove(copy);
  const util::Json answer = shell->invoke("setup_native_messaging", {{"extensionId", kId}});
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  // Linux adds " (deleted)" to the path it reports for a running program whose file was removed,
  // so the suffix is part of the expected path.
  EXPECT_EQ(answer["error"], "Failed to write host script: the program it would start, " +
                                 copy.string() + " (deleted), does not exist");
  EXPECT_EQ(files::read_text(host_script_path(), util::files::FileKind::document).value_or(""),
            launcher);
}

TEST_F(Registration, one_browser_gets_the_manifest_byte_for_byte) {
  add_browser("chromium");
  auto result = install_manifest(kId);
  ASSERT_TRUE(result) << result.error();
  std::string script = host_script_path().string();
  EXPECT_EQ(*result, "Installed native messaging host in 1 browser(s):\n  " +
                         manifest_in("chromium").string() + "\n  script: " + script);
  // Comparing the whole text also fixes the key order, the two-space indent and the absence of a
  // final line feed. The path entry names the launcher, not the program itself.
  EXPECT_EQ(files::read_text(manifest_in("chromium"), util::files::FileKind::document).value(),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
            "  ],\n"
            "  \"description\": \"Zomet — multi-platform conversation bridge\",\n"
            "  \"name\": \"com.zomet.bridge\",\n"
            "  \"path\": \"" +
                script +
                "\",\n"
                "  \"type\": \"stdio\"\n"
                "}");
  EXPECT_TRUE(is_installed());
  EXPECT_EQ(native_messaging_status(), (util::Json{{"installed", true}}));
}

TEST_F(Registration, several_browsers_in_table_order_and_the_launcher_text) {
  add_browser("vivaldi");
  add_browser("BraveSoftware/Brave-Browser");
  add_browser("google-chrome");
  auto result = install_manifest(kId);
  ASSERT_TRUE(result) << result.error();
  // The folders were made as vivaldi, Brave, Chrome but are listed as Chrome, Brave, vivaldi, so
  // creation order has no influence.
  EXPECT_EQ(*result, "Installed native messaging host in 3 browser(s):\n  " +
                         manifest_in("google-chrome").string() + "\n  " +
                         manifest_in("BraveSoftware/Brave-Browser").string() + "\n  " +
                         manifest_in("vivaldi").string() +
                         "\n  script: " + host_script_path().string());
  // With exec the program takes over the shell's process and its pipes to the browser, and "$@"
  // hands on the arguments the browser gave.
  EXPECT_EQ(files::read_text(host_script_path(), util::files::FileKind::document).value(),
            "#!/bin/bash\n"
            "# Zomet native messaging host (ZOMET_HOME baked in for the Chrome-spawned helper)\n"
            "exec env ZOMET_HOME='" +
                home_.path().string() + "' '" + platform::current_executable()->string() +
                "' --native-messaging \"$@\"\n");
}

TEST_F(Registration, an_absolute_xdg_config_home_holds_the_browsers_and_their_manifests) {
  fs::path config = home_.path() / "config";
  fs::create_directories(config / "chromium");
  add_browser("vivaldi");  // under ~/.config, which a browser no longer reads now
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto result = install_manifest(kId);
  ASSERT_TRUE(result) << result.error();
  fs::path manifest = config / "chromium" / "NativeMessagingHosts" / "com.zomet.bridge.json";
  EXPECT_NE(result->find("in 1 browser(s):\n  " + manifest.string() + "\n"), std::string::npos)
      << *result;
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_FALSE(fs::exists(manifest_in("vivaldi")));
  EXPECT_TRUE(is_installed());
  // The launcher is still there, so this shows that it alone is not enough: is_installed needs a
  // manifest too.
  fs::remove(manifest);
  EXPECT_FALSE(is_installed());

  // A relative value is not a configuration folder: ~/.config holds the browsers again.
  setenv("XDG_CONFIG_HOME", "config", 1);
  ASSERT_TRUE(install_manifest(kId));
  EXPECT_TRUE(fs::exists(manifest_in("vivaldi")));
  // The manifest was removed above, so its absence now shows that this second install did not
  // write to the old folder.
  EXPECT_FALSE(fs::exists(manifest));
}

TEST_F(Registration, a_browser_that_cannot_take_the_manifest_is_only_a_failure) {
  add_browser("chromium");
  add_browser("vivaldi");
  // A file where the hosts folder belongs.
  ASSERT_TRUE(files::write_atomic(user_home_ / ".config/vivaldi/NativeMessagingHosts", "x"));
  // One manifest written is enough for success; vivaldi is simply not counted.
  auto result = install_manifest(kId);
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(result->find("in 1 browser(s)"), std::string::npos);

  // With chromium gone, the blocked vivaldi folder is the only candidate left, and the same
  // obstacle now makes the whole install fail.
  fs::remove_all(user_home_ / ".config/chromium");
  auto failed = install_manifest(kId);
  ASSERT_FALSE(failed);
  // rfind with position 0 returns 0 only when the text starts with the given prefix. The reason
  // after the colon is left open.
  EXPECT_EQ(failed.error().rfind(
                "No browser found to register the native host in. Tried: " +
                    (user_home_ / ".config/vivaldi/NativeMessagingHosts").string() + ": ",
                0),
            0u)
      << failed.error();
}

TEST_F(Registration, second_run_replaces_the_allowed_origin_and_deleting_the_launcher_uninstalls) {
  add_browser("chromium");
  ASSERT_TRUE(install_manifest(kId));
  ASSERT_TRUE(install_manifest("ponmlkjihgfedcbaponmlkjihgfedcba"));
  auto manifest = util::parse_json(
      files::read_text(manifest_in("chromium"), util::files::FileKind::document).value());
  EXPECT_EQ((*manifest)["allowed_origins"],
            util::Json::array({"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"}));
  // Counts the entries in the launcher's folder: after two installs there is one file, so the
  // second replaced the first and left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(host_script_path().parent_path()),
                          fs::directory_iterator()),
            1);
  // The manifest still stands here, so a manifest whose launcher is gone does not count as
  // installed either.
  fs::remove(host_script_path());
  EXPECT_FALSE(is_installed());
}

TEST_F(Registration, an_extension_id_outside_the_alphabet_is_refused_before_writing) {
  add_browser("chromium");
  // In order: empty, 31 letters, 32 letters ending in q, the right length in upper case, and a
  // path that would climb out of its folder.
  for (const char* id :
       {"", "abcdefghijklmnopabcdefghijklmno", "abcdefghijklmnopabcdefghijklmnoq",
        "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", "abcdefghijklmnop/../../../../etc/x"}) {
    auto result = install_manifest(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(),
              std::string("Invalid extension id: ") + id + " (expected 32 letters from a to p)");
  }
  // Without a browser the launcher is still written, but a bad id stops the install before that
  // step.
  EXPECT_FALSE(fs::exists(host_script_path()));
  EXPECT_FALSE(fs::exists(manifest_in("chromium")));
}

TEST_F(Registration, quotes_and_shell_characters_in_the_zomet_folder_reach_the_host_unchanged) {
  // The single quote would end the launcher's own quoting, and bash would expand or strip the
  // other characters if they stood unquoted.
  fs::path odd = home_.path() / "it's $HOME `id` \\ \"x\"";
  setenv("ZOMET_HOME", odd.c_str(), 1);
  add_browser("chromium");
  ASSERT_TRUE(install_manifest(kId));

  FakePrograms fakes(home_.path() / "fakebin");
  // The launcher runs env by its bare name, so the recorder receives the arguments as bash parsed
  // them and the real host is not started.
  fakes.add_recorder("env");
  auto launcher =
      platform::ChildProcess::spawn({host_script_path().string(), "chrome-extension://x/"});
  ASSERT_TRUE(launcher) << launcher.error();
  // A wait that yields no exit status becomes -1 and fails the comparison with 0.
  ASSERT_EQ((*launcher)->wait(std::chrono::seconds(10)).value_or(-1), 0);
  EXPECT_EQ(fakes.wait_for_args("env"),
            (std::vector<std::string>{"ZOMET_HOME=" + odd.string(),
                                      platform::current_executable()->string(),
                                      "--native-messaging", "chrome-extension://x/"}));
}

TEST_F(Registration, extensions_page_opens_in_the_first_installed_browser) {
  FakePrograms fakes(home_.path() / "fakebin", /*only_these=*/true);
  EXPECT_EQ(open_chrome_extensions().error(),
            "Failed to open Chrome: no Chromium-family browser found");
  // vivaldi is added first, yet chromium is the one opened: the choice follows the lookup order,
  // not the order of creation.
  fakes.add_recorder("vivaldi");
  fakes.add_recorder("chromium");
  EXPECT_EQ(open_chrome_extensions().value(), "Opened Chrome extensions page");
  EXPECT_EQ(fakes.wait_for_args("chromium"), std::vector<std::string>{"chrome://extensions"});
}

TEST_F(Registration, extension_folder_opens_the_first_build_that_exists) {
  FakePrograms fakes(home_.path() / "fakebin", /*only_these=*/true);
  auto missing = open_extension_folder();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("build the extension first"), std::string::npos);

  fs::path second = user_home_ / "Developer/zomet/.output/chrome-mv3";
  fs::create_directories(second);
  // The folder is found now, but no opener is available yet, so the error comes from the opening
  // step instead of the search.
  EXPECT_EQ(open_extension_folder().error().rfind("Failed to open Finder: ", 0), 0u);

  fakes.add_recorder("xdg-open");
  EXPECT_EQ(open_extension_folder().value(), "Opened: " + second.string());
  EXPECT_EQ(fakes.wait_for_args("xdg-open"), std::vector<std::string>{second.string()});
}

// The id an editor saved with a line feed is the id; a file that holds no usable id registers the
// built-in one, and the status then says that the extension named there is not let in.
TEST_F(Registration, the_kept_extension_id_is_trimmed_and_an_unusable_one_makes_the_status_false) {
  add_browser("chromium");
  ASSERT_TRUE(install_manifest(kId));
  const std::string other = "ponmlkjihgfedcbaponmlkjihgfedcba";
  struct Case {
    std::string kept;  // empty: no file
    std::string registered;
    bool installed;
  } cases[] = {
      {"", kBuiltInExtensionId, true},
      {other + "\n", other, true},
      {"  " + other + "\r\n", other, true},
      {"not an id\n", kBuiltInExtensionId, false},
      // Past its bound the file is set aside, not read: the built-in id is then the one let in.
      {std::string(300, 'a'), kBuiltInExtensionId, true},
  };
  // Each round removes the previous file first, and an empty kept value writes none, so the first
  // row tests a missing file, not an empty one. Rows with another id than kId still expect true,
  // so the status does not depend on the id passed to the install above.
  for (const Case& c : cases) {
    (void)files::remove_file(registered_id_path());
    if (!c.kept.empty()) {
      ASSERT_TRUE(files::write_atomic(registered_id_path(), c.kept));
    }
    EXPECT_EQ(registered_extension_id(), c.registered) << c.kept.size();
    EXPECT_EQ(native_messaging_status()["installed"], c.installed) << c.kept.size();
  }
  // Left by the last row: the 300-byte file was kept under a new name.
  EXPECT_TRUE(fs::exists(registered_id_path().string() + ".unreadable"));
}

TEST_F(Registration, an_error_quotes_only_the_start_of_a_long_extension_id) {
  const std::string id(10'000'000, 'z');
  auto result = install_manifest(id);
  ASSERT_FALSE(result);
  // The first 64 characters are quoted, then an ellipsis and the full byte count, so the message
  // stays short for an id of ten million bytes.
  EXPECT_EQ(result.error(), "Invalid extension id: " + std::string(64, 'z') +
                                "\u2026 (10000000 bytes) (expected 32 letters from a to p)");
}

}  // namespace
}  // namespace native_messaging
