#include "app/reset.h"

#include <fstream>

#include "support/app_fixture.h"
#include "util/files.h"
#include "util/time.h"

namespace {

using testing_support::AppFixture;
using testing_support::open_store;
using testing_support::scalar;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

class Reset : public AppFixture {
 protected:
  void fill() {
    auto db = open_store();
    testing_support::exec(db,
        "INSERT INTO settings (key, value) VALUES ('imessage_enabled', 'true');"
        "INSERT INTO people (id) VALUES ('person:1');"
        "INSERT INTO conversations (platform, conversation_id) VALUES ('slack', 'c');"
        "INSERT INTO conversation_participants VALUES ('slack', 'c', 'slack:U1');"
        "INSERT INTO notifications (id, bundle_id, source, delivered_at) VALUES ('n', 'b', 'mac', 't')");
    const fs::path& z = home.path();
    write(z / "data" / "conversations.json", "[]");
    write(z / "whatsapp" / "auth" / "creds.json", "{}");
    write(z / "activity.jsonl", "{}\n");
    write(z / "dev-trace.jsonl", "{}\n");
    for (const char* name : {"zomet-a.json", "zomet-b.json", "zomet-.json", "other.json", "zomet-c.txt"})
      write(z / "inbox" / name, "{}");
    std::string now = util::time::rfc3339_millis(util::time::now());
    write(z / "instances" / "online.json", R"({"profileId":"online","lastSeen":")" + now + R"(","online":true})");
    write(z / "instances" / "offline.json", R"({"profileId":"offline","online":false})");
    write(z / "outbox" / "plan-online.json", "{}");
    write(z / "outbox" / "cmd-offline.json", R"({"type":"ping"})");
  }
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(Reset, on_an_empty_folder_answers_zero) {
  EXPECT_EQ(value("reset_store"), (util::Json{{"legacyFilesRemoved", 0}, {"ok", true}}));
}

TEST_F(Reset, wipes_the_store_and_files_but_keeps_notifications_and_participants) {
  fill();
  EXPECT_EQ(value("reset_store"), (util::Json{{"legacyFilesRemoved", 3}, {"ok", true}}));
  auto db = open_store();
  EXPECT_EQ(scalar(db, "SELECT (SELECT count(*) FROM settings) || (SELECT count(*) FROM people) || "
                       "(SELECT count(*) FROM conversations) || (SELECT count(*) FROM notifications) || "
                       "(SELECT count(*) FROM conversation_participants)"),
            "00011");
  const fs::path& z = home.path();
  for (const char* gone : {"data/conversations.json", "whatsapp", "activity.jsonl", "dev-trace.jsonl", "instances"})
    EXPECT_FALSE(fs::exists(z / gone)) << gone;
  EXPECT_EQ(names(z / "inbox"), (std::vector<std::string>{"other.json", "zomet-c.txt"}));
  EXPECT_EQ(names(z / "outbox"), (std::vector<std::string>{"cmd-offline.json", "cmd-online.json"}));
  EXPECT_EQ(util::Json::parse(*util::files::read_text(z / "outbox" / "cmd-offline.json"))["type"], "reset");
  EXPECT_EQ(value("get_setting", {{"key", "imessage_enabled"}}), nullptr);
}

TEST(ResetPaths, a_zomet_folder_whose_path_holds_brackets_matches_on_names_only) {
  testing_support::TempHome outer;
  fs::path z = outer.path() / "odd [x] *?";
  fs::create_directories(z);
  setenv("ZOMET_HOME", z.c_str(), 1);
  write(z / "inbox" / "zomet-a.json", "{}");
  write(z / "inbox" / "x.json", "{}");
  platform::HeadlessShell shell;
  app::Application application(shell);
  setenv("HOME", outer.path().c_str(), 1);
  ASSERT_TRUE(app::setup(application));
  auto answer = app::reset_store(*application.state<app::AppState>());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["legacyFilesRemoved"], 1);
  EXPECT_TRUE(fs::exists(z / "inbox" / "x.json"));
}

}  // namespace
