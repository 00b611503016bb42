/*
 * Tests how a platform becomes a pending connection, from JSON files in the "requests" folder or a
 * direct call, and how a browser profile is forgotten or removed. The fixture tests put files in
 * the home folder or rows in the store, run application code, then read back the store, the
 * folders, the shell's events or the log. The "requests" folder is kept from the file watcher, so
 * a request stays put until the test has it processed. Where rows are seeded first, an inner block
 * ends that store handle before the command runs.
 */
#include "app/declared_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "bridge/leftover_files.h"
#include "platform/dir_watch.h"
#include "support/app_fixture.h"

namespace {

using testing_support::AppFixture;
using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
namespace fs = std::filesystem;

// The last two cases fix the edges of the first-letter rule: upper-casing "ß" gives the two
// letters "SS", so a label can have more letters than its name, and an empty name gives an empty
// label.
TEST(PlatformLabel, known_names_and_the_first_letter_rule) {
  struct Case {
    const char* platform;
    const char* label;
  } cases[] = {{"x", "X"},
               {"linkedin", "LinkedIn"},
               {"whatsapp", "WhatsApp"},
               {"imessage", "iMessage"},
               {"instagram", "Instagram"},
               {"slack", "Slack"},
               {"tinder", "Tinder"},
               {"ßeta", "SSeta"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(app::platform_label(c.platform), c.label) << c.platform;
}

// Watches every folder but the requests folder, so the file watcher handles no request that a
// test hands to process_declare_requests itself.
class AllButRequestsWatch : public platform::DirectoryWatch {
 public:
  // Takes ownership of the real watch, to which the other folders and the change calls are passed
  // on.
  explicit AllButRequestsWatch(std::unique_ptr<platform::DirectoryWatch> watch)
      : watch_(std::move(watch)) {}
  // Compares only the last path component, so a folder named "requests" is refused under whatever
  // parent it lies.
  util::Status watch(const fs::path& folder) override {
    if (folder.filename() == "requests") return util::fail("not watched in this test");
    return watch_->watch(folder);
  }
  // Needs the same refusal as watch(), or the folder could still come under watch by this second
  // way in.
  util::Result<bool> watch_once_there(const fs::path& folder) override {
    if (folder.filename() == "requests") return util::fail("not watched in this test");
    return watch_->watch_once_there(folder);
  }
  // Hands out the wrapped watch's own descriptor, so it belongs to the same watch that
  // take_changes() reads from.
  int descriptor() const override { return watch_->descriptor(); }
  util::Result<bool> take_changes() override { return watch_->take_changes(); }

 private:
  std::unique_ptr<platform::DirectoryWatch> watch_;
};

class DeclareRequests : public AppFixture {
 protected:
  // GoogleTest runs the constructor before SetUp and the test body, so the factory is in place for
  // both.
  DeclareRequests() {
    options.watcher.create_watch = []() -> util::Result<std::unique_ptr<platform::DirectoryWatch>> {
      auto made = platform::DirectoryWatch::create();
      if (!made) return util::fail(made.error());
      // The pointer is turned into one to the base class here, which leaves the return a single
      // conversion, into Result.
      return std::unique_ptr<platform::DirectoryWatch>(
          std::make_unique<AllButRequestsWatch>(std::move(*made)));
    };
  }
  // The temporary stream is closed at the end of its statement, so the content is written out
  // before a test goes on to process the folder.
  void request(const std::string& name, const std::string& content) {
    fs::create_directories(home.path() / "requests");
    std::ofstream(home.path() / "requests" / name) << content;
  }
  // Gives the table as one string in platform order, such as "slack/Slack/pending/extension". In
  // SQLite a NULL operand makes the whole || result NULL and group_concat skips it, so a row
  // lacking one of the four values would be missing from the string.
  std::string declared() {
    auto db = open_store();
    return scalar(
        db,
        "SELECT group_concat(platform || '/' || label || '/' || status || '/' || method, ',') "
        "FROM (SELECT * FROM connections ORDER BY platform)");
  }
};

// Of the seven files, four declare: an absent, empty or numeric profileId does not stop a
// declaration. Unparsable JSON and a request without a platform declare nothing but are deleted as
// well, so they are not met again. The .txt file stays, although its content would be a valid
// request.
TEST_F(DeclareRequests, each_file_is_deleted_and_declares_with_or_without_its_profile) {
  request("declare-slack.json", R"({"platform":"slack","profileId":"Profile 1","ts":1})");
  request("declare-x.json", R"({"platform":"x","profileId":"default"})");
  request("declare-linkedin.json", R"({"platform":"linkedin","profileId":""})");
  request("declare-tinder.json", R"({"platform":"tinder","profileId":7})");
  request("broken.json", "{not json");
  request("no-platform.json", R"({"profileId":"p"})");
  request("ignored.txt", R"({"platform":"instagram"})");
  app::process_declare_requests(application);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home.path() / "requests"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ignored.txt"});
  EXPECT_EQ(declared(),
            "linkedin/LinkedIn/pending/extension,slack/Slack/pending/extension,"
            "tinder/Tinder/pending/extension,x/X/pending/extension");
  // Counted by name, so other kinds of event would not disturb the result: one for each of the
  // four platforms declared.
  size_t opened = 0;
  for (const auto& event : shell.events_after(0, std::chrono::milliseconds(0)))
    if (event.name == "open-connection") ++opened;
  EXPECT_EQ(opened, 4u);
}

TEST_F(DeclareRequests, an_entry_that_is_not_a_regular_file_is_left_alone_and_the_rest_declare) {
  fs::create_directories(home.path() / "requests");
  // Opening a FIFO for reading normally blocks until a writer appears, so code that opened the
  // entry before checking its type would hang here.
  ASSERT_EQ(::mkfifo((home.path() / "requests" / "declare-a.json").c_str(), 0600), 0);
  request("declare-slack.json", R"({"platform":"slack"})");
  app::process_declare_requests(application);
  EXPECT_EQ(declared(), "slack/Slack/pending/extension");
  EXPECT_EQ(fs::symlink_status(home.path() / "requests" / "declare-a.json").type(),
            fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(home.path() / "requests" / "declare-slack.json"));
  EXPECT_EQ(log.count((home.path() / "requests" / "declare-a.json").string() +
                      " is not a regular file; it is left alone"),
            1u);
}

// A link in "requests" would declare the platform of a file outside the Zomet folder.
TEST_F(DeclareRequests, a_link_is_left_alone_and_declares_nothing) {
  testing_support::TempHome outside;
  // Set after the second TempHome is made, so the variable names the fixture's home whatever that
  // constructor did to it.
  setenv("ZOMET_HOME", home.path().c_str(), 1);
  // The platform differs from the file name, so a followed link would show up as a linkedin row.
  std::ofstream(outside.path() / "declare-x.json") << R"({"platform":"linkedin"})";
  fs::create_directories(home.path() / "requests");
  fs::create_symlink(outside.path() / "declare-x.json",
                     home.path() / "requests" / "declare-x.json");
  request("declare-slack.json", R"({"platform":"slack"})");
  app::process_declare_requests(application);
  EXPECT_EQ(declared(), "slack/Slack/pending/extension");
  // symlink_status looks at the link itself; fs::status would follow it and report a regular file.
  EXPECT_EQ(fs::symlink_status(home.path() / "requests" / "declare-x.json").type(),
            fs::file_type::symlink);
  EXPECT_TRUE(fs::exists(outside.path() / "declare-x.json"));
  EXPECT_EQ(log.count((home.path() / "requests" / "declare-x.json").string() +
                      " is not a regular file; it is left alone"),
            1u);
}

TEST_F(DeclareRequests, a_declaration_already_covered_still_brings_the_window_forward) {
  app::declare_and_focus(application, "slack", std::string("p1"));
  app::declare_and_focus(application, "slack", std::string("p1"));  // the pending one waits
  EXPECT_EQ(declared(), "slack/Slack/pending/extension");
  // Three window requests for each of the two calls, though the second adds no row.
  EXPECT_EQ(shell.window_requests().size(), 6u);
  auto events = shell.events_after(0, std::chrono::milliseconds(0));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "open-connection");
  EXPECT_EQ(events[1].payload, "slack");
}

TEST_F(DeclareRequests, forgetting_a_profile_re_elects_primaries_and_marks_orphans) {
  {
    // c1 has only the profile "gone", c2 has two others to fall back on, and c3 has only "gone"
    // but uses the method "local".
    auto db = open_store();
    exec(db,
         "INSERT INTO connections (id, platform, status, method) VALUES "
         "('c1', 'slack', 'active', 'extension'), ('c2', 'linkedin', 'active', 'extension'),"
         "('c3', 'email', 'active', 'local');"
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) VALUES "
         "('c1', 'gone', 1), ('c2', 'gone', 1), ('c2', 'keep-b', 0), ('c2', 'keep-a', 0),"
         "('c3', 'gone', 1);"
         "INSERT INTO settings (key, value) VALUES ('source_label:gone', 'Old laptop');");
  }
  // The longer ids begin with "gone", so matching documents by a bare prefix would delete theirs
  // too.
  for (const char* profile : {"gone", "gone1", "gone10"})
    ASSERT_TRUE(native_messaging::leave_for_application(profile, "{}"));
  std::ofstream(home.path() / "inbox" / "zomet-other.json") << "{}";
  EXPECT_EQ(value("forget_extension_instance", {{"profileId", "gone"}}), nullptr);
  auto db = open_store();
  // Only c1 changes: c2 still has sources, and the local c3 stays active with none left.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(id || '=' || status, ',') FROM (SELECT * FROM connections "
                   "ORDER BY id)"),
            "c1=needs_session,c2=active,c3=active");
  // keep-b was inserted before keep-a, so the new primary is not picked by the alphabetical order
  // of the ids.
  EXPECT_EQ(scalar(db, "SELECT chrome_profile_id FROM connection_sources WHERE is_primary = 1"),
            "keep-b");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM settings"), "0");
  std::vector<std::string> left;
  // Cuts each name at its first dot, so the check does not depend on what follows the id.
  for (const fs::path& entry : fs::directory_iterator(home.path() / "inbox"))
    left.push_back(entry.filename().string().substr(0, entry.filename().string().find('.')));
  // Directory iteration has no set order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"zomet-gone1", "zomet-gone10", "zomet-other"}));
}

// A forget that fails leaves the documents the profile left: they still wait for the store.
TEST_F(DeclareRequests, a_forget_that_fails_keeps_the_profile_s_documents) {
  ASSERT_TRUE(native_messaging::leave_for_application("p1", "{}"));
  {
    auto db = open_store();
    // The trigger fires per deleted row, so the p1 source is needed: with nothing to delete, the
    // forget would not fail. Its message comes back as the command's error.
    exec(db,
         "CREATE TRIGGER refuse BEFORE DELETE ON connection_sources "
         "BEGIN SELECT RAISE(ABORT, 'no forgetting'); END;"
         "INSERT INTO connections (id, platform, status, method) "
         "VALUES ('c1', 'slack', 'active', 'extension');"
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) "
         "VALUES ('c1', 'p1', 1)");
  }
  EXPECT_EQ(error("forget_extension_instance", {{"profileId", "p1"}}), "no forgetting");
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "inbox"), fs::directory_iterator()),
            1);
}

TEST_F(DeclareRequests, removing_a_browser_leaves_no_plan_for_it) {
  fs::create_directories(home.path() / "instances");
  std::ofstream(home.path() / "instances" / "p1.json") << R"({"profileId":"p1"})";
  std::ofstream(home.path() / "instances" / "p2.json") << R"({"profileId":"p2"})";
  {
    auto db = open_store();
    exec(db,
         "INSERT INTO connections (id, platform, status) VALUES ('c1', 'slack', 'active');"
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) "
         "VALUES ('c1', 'p1', 1)");
  }
  // p1 is the only source of c1, so that connection is removed along with the browser.
  EXPECT_EQ(value("remove_browser_and_connections", {{"profileId", "p1"}}),
            (util::Json{{"connectionsRemoved", 1}, {"conversationsRemoved", 0}}));
  EXPECT_FALSE(fs::exists(home.path() / "outbox" / "plan-p1.json"));
  EXPECT_FALSE(fs::exists(home.path() / "instances" / "p1.json"));
  // The plan for p2 proves that plans have been written by now, so the missing one for p1 means
  // something.
  EXPECT_TRUE(fs::exists(home.path() / "outbox" / "plan-p2.json"));
}

// The host's bound on a platform name holds for a request left in the folder too.
TEST_F(DeclareRequests, a_platform_longer_than_the_host_takes_is_refused) {
  // The lengths lie on both sides of the bound: 200 and 5000 bytes are refused, exactly 128 is
  // accepted. The raw strings supply the JSON around the name, up to its opening quote and from
  // its closing one.
  request("declare-long.json", R"({"platform":")" + std::string(200, 'p') + R"("})");
  request("declare-huge.json", R"({"platform":")" + std::string(5000, 'q') + R"("})");
  request("declare-edge.json", R"({"platform":")" + std::string(128, 'e') + R"("})");
  app::process_declare_requests(application);
  EXPECT_EQ(declared(),
            std::string(128, 'e') + "/E" + std::string(127, 'e') + "/pending/extension");
  // The log quotes the first 64 bytes of the name and then gives its full length.
  EXPECT_EQ(log.count("platform " + std::string(64, 'q') +
                      "\u2026 (5000 bytes) refused: a platform name holds at most 128 bytes"),
            1u);
  // Refused requests are deleted like accepted ones.
  EXPECT_TRUE(fs::is_empty(home.path() / "requests"));
}

}  // namespace
