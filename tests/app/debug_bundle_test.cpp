#include "app/debug_bundle.h"

#include <sys/stat.h>

#include <fstream>

#include "support/app_fixture.h"
#include "support/fake_programs.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::exec;
using testing_support::FakePrograms;

class DebugBundle : public testing_support::AppFixture {
 protected:
  DebugBundle() {
    setenv("TZ", "ZZZ-2", 1);  // two hours east of UTC
    tzset();
    util::time::set_now_for_tests(*util::time::parse_rfc3339("2024-05-01T10:00:00.5Z"));
  }
  ~DebugBundle() override { util::time::set_now_for_tests(std::nullopt); }

  fs::path desktop() const { return home.path() / "user" / "Desktop"; }
  fs::path archive() const { return desktop() / "zomet-debug-20240501-120000.zip"; }
  void fake(const std::string& name, const std::string& body) {
    fs::path script = home.path() / "fake" / name;
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  }
};

TEST_F(DebugBundle, the_summary_lists_connections_counts_and_instances_without_message_text) {
  auto db = testing_support::open_store();
  exec(db, "INSERT INTO connections (id, platform, status, method, external_id, label) VALUES "
           "('c1', 'linkedin', 'pending', 'extension', NULL, NULL), "
           "('c2', 'email', 'active', 'local', 'me@example.com', 'Gmail'), "
           "('c3', 'averyverylongplatform', 'needs_session', 'extension', 'x', 'Long one')");
  exec(db, "INSERT INTO messages (platform, conversation_id, message_id, text, timestamp) VALUES "
           "('slack', 'C1', 'm1', 'secret words', '2024-05-01T10:00:00Z'), "
           "('slack', 'C1', 'm2', 'secret words', '2024-05-01T10:01:00Z'), "
           "('slack', 'C2', 'm3', 'secret words', '2024-04-01T10:00:00Z'), "
           "('x', 'D1', 'm1', 'secret words', NULL)");
  fs::create_directories(home.path() / "instances");
  ASSERT_TRUE(util::files::write_atomic(home.path() / "instances" / "p1.json",
                                        R"({"profileId":"p1","online":true,"lastSeen":"2020-01-01T00:00:00Z"})"));

  std::string summary = app::debug_summary(*application.state<app::AppState>(), util::time::now());
  EXPECT_EQ(summary,
            "Zomet debug summary\n"
            "generated: 2024-05-01T12:00:00.500+02:00\n"
            "app version: 0.1.0\n"
            "zomet_home: " + home.path().string() + "\n"
            "\n"
            "== connections ==\n"
            "  averyverylongplatform needs_session extension  x Long one\n"
            "  email      active        local      me@example.com Gmail\n"
            "  linkedin   pending       extension   \n"
            "\n"
            "== message counts (no content) ==\n"
            "  slack      2 convos \xC2\xB7 3 msgs \xC2\xB7 latest 2024-05-01T10:01:00Z\n"
            "  x          1 convos \xC2\xB7 1 msgs \xC2\xB7 latest \n"
            "\n"
            "== extension instances ==\n"
            "  {\"lastSeen\":\"2020-01-01T00:00:00Z\",\"online\":false,\"profileId\":\"p1\"}\n");
  EXPECT_EQ(summary.find("secret"), std::string::npos);
}

TEST_F(DebugBundle, a_poisoned_store_lock_leaves_out_the_store_sections) {
  try {
    auto held = application.state<app::AppState>()->db.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  std::string summary = app::debug_summary(*application.state<app::AppState>(), util::time::now());
  EXPECT_EQ(summary.find("== connections =="), std::string::npos);
  EXPECT_EQ(summary.find("== message counts"), std::string::npos);
  EXPECT_TRUE(summary.ends_with("\n== extension instances ==\n")) << summary;
}

TEST_F(DebugBundle, zips_the_existing_files_onto_the_desktop_and_reveals_the_folder) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("zip");
  programs.add_recorder("xdg-open");
  std::ofstream(home.path() / "activity.jsonl") << "{}\n";
  fs::create_directories(home.path() / "instances");
  std::ofstream(home.path() / "instances" / "p1.json") << "{}";
  std::ofstream(home.path() / "instances" / "notes.txt") << "x";
  std::ofstream(home.path() / "instances" / "p2.json.bak") << "x";

  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  EXPECT_EQ(programs.wait_for_args("zip"),
            (std::vector<std::string>{"-j", archive().string(),
                                      (home.path() / "debug-summary.txt").string(),
                                      (home.path() / "activity.jsonl").string(),
                                      (home.path() / "instances" / "p1.json").string()}));
  EXPECT_EQ(programs.wait_for_args("xdg-open"), std::vector<std::string>{desktop().string()});
  EXPECT_TRUE(util::files::read_text(home.path() / "debug-summary.txt")->starts_with("Zomet debug summary\n"));
}

TEST_F(DebugBundle, a_missing_or_failing_zip_is_an_error_and_the_summary_stays) {
  {
    FakePrograms only(home.path() / "fake", true);
    EXPECT_EQ(error("export_debug_bundle"), "Failed to run zip: No such file or directory");
  }
  fake("zip", "exit 12");
  EXPECT_EQ(error("export_debug_bundle"), "zip failed");
  EXPECT_TRUE(fs::exists(home.path() / "debug-summary.txt"));
}

TEST_F(DebugBundle, the_real_zip_writes_the_archive_and_a_second_export_in_the_same_second_updates_it) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  std::ifstream file(archive(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes.starts_with("PK"));
  EXPECT_NE(bytes.find("debug-summary.txt"), std::string::npos);
}

TEST_F(DebugBundle, without_a_desktop_folder_zip_fails) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  EXPECT_EQ(error("export_debug_bundle"), "zip failed");
}

}  // namespace
