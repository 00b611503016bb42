/*
 * Tests the debug export, which zips a text summary, two logs and the records of the extension
 * instances, and also tests the summary text by itself. The fixture holds the clock and time zone
 * still, so the archive's name is known beforehand. A typical case lays out files under the test's
 * home folder, runs export_debug_bundle through the dispatcher, then reads the archive back with
 * zip and unzip and looks in debug-summary.txt for what was left out. The exporting tests put a
 * recorder in place of xdg-open, so no real folder window opens.
 */
#include "app/debug_bundle.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/host_files.h"
#include "platform/process.h"
#include "support/app_fixture.h"
#include "support/fake_programs.h"
#include "util/files.h"
#include "util/folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::exec;
using testing_support::FakePrograms;

// Makes the parent folders first, because ofstream does not create them. The temporary stream
// closes at the end of its statement, so the content is on disk when this returns.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// The names of the archive's members, in order, as zip lists them.
std::vector<std::string> archive_names(const fs::path& archive) {
  auto listed =
      platform::run_program({"zip", "-sf", archive.string()}, "", std::chrono::seconds(30));
  EXPECT_TRUE(listed && listed->status.success()) << archive;
  if (!listed || !listed->status.success()) return {};
  std::vector<std::string> names;
  std::istringstream lines(listed->out);
  // zip indents each member's name by two spaces and leaves its heading and total lines
  // unindented, so the indent picks out the names.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("  ")) names.push_back(line.substr(2));
  return names;
}

// The content of the archive's member `name`; empty when there is none.
std::string member(const fs::path& archive, const std::string& name) {
  // unzip -p writes the member's bytes alone, without file names or progress lines, so they can be
  // compared exactly.
  auto read =
      platform::run_program({"unzip", "-p", archive.string(), name}, "", std::chrono::seconds(30));
  return read && read->status.success() ? read->out : "";
}

// The export leaves its summary in the Zomet folder as well as in the archive. A missing file
// reads as empty text, so a search in it fails without a crash.
std::string summary_text(const fs::path& zomet_home) {
  return util::files::read_text(zomet_home / "debug-summary.txt", util::files::FileKind::document)
      .value_or("");
}

using Names = std::vector<std::string>;

// A listening Unix socket at `path`: an entry that exists but opens for no one, root included.
class SocketFile {
 public:
  explicit SocketFile(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed above and one byte is held back here, so the path always ends in a
    // null.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // bind is what creates the entry in the folder. Tests assert bound() first, since without the
    // entry they would check nothing.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  // Closing the descriptor does not remove the entry from the folder; it goes with the test's
  // home.
  ~SocketFile() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

class DebugBundle : public testing_support::AppFixture {
 protected:
  DebugBundle() {
    // In a POSIX TZ value the sign counts westward, so -2 means east. tzset makes the running
    // process take the new zone.
    setenv("TZ", "ZZZ-2", 1);  // two hours east of UTC
    tzset();
    util::time::set_now_for_tests(*util::time::parse_rfc3339("2024-05-01T10:00:00.5Z"));
  }
  // Gives the real clock back, as the override would otherwise carry over into later tests in the
  // same process.
  ~DebugBundle() override { util::time::set_now_for_tests(std::nullopt); }

  fs::path desktop() const { return home.path() / "user" / "Desktop"; }
  // The name uses local time in whole seconds: 10:00:00.5 UTC is 12:00:00.5 here, which gives
  // 120000. A second export at this held time finds the name taken and gets -2.
  fs::path archive() const { return desktop() / "zomet-debug-20240501-120000.zip"; }
  void fake(const std::string& name, const std::string& body) {
    fs::path script = home.path() / "fake" / name;
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  }
};

TEST_F(DebugBundle, the_summary_lists_connections_counts_and_instances_without_message_text) {
  auto db = testing_support::open_store();
  exec(db,
       "INSERT INTO connections (id, platform, status, method, external_id, label) VALUES "
       "('c1', 'linkedin', 'pending', 'extension', NULL, NULL), "
       "('c2', 'email', 'active', 'local', 'me@example.com', 'Gmail'), "
       "('c3', 'averyverylongplatform', 'needs_session', 'extension', 'x', 'Long one')");
  exec(db,
       "INSERT INTO messages (platform, conversation_id, message_id, text, timestamp) VALUES "
       "('slack', 'C1', 'm1', 'secret words', '2024-05-01T10:00:00Z'), "
       "('slack', 'C1', 'm2', 'secret words', '2024-05-01T10:01:00Z'), "
       "('slack', 'C2', 'm3', 'secret words', '2024-04-01T10:00:00Z'), "
       "('x', 'D1', 'm1', 'secret words', NULL)");
  fs::create_directories(home.path() / "instances");
  // The record claims to be online but was last seen in 2020, four years before the fixture's
  // clock. The summary must show it as offline.
  ASSERT_TRUE(util::files::write_atomic(
      home.path() / "instances" / "p1.json",
      R"({"profileId":"p1","online":true,"lastSeen":"2020-01-01T00:00:00Z"})"));

  std::string summary = app::debug_summary(*application.state<app::AppState>(), util::time::now(),
                                           native_messaging::list_instances());
  // Columns are padded, to 10 characters for the platform, and a longer value is kept whole and
  // pushes the rest along, as averyverylongplatform does. NULL columns print as nothing: the
  // linkedin row has no id or label, and x has no latest time. The slack line counts conversations
  // C1 and C2, three messages and the newest timestamp. The bytes C2 B7 are a middle dot in UTF-8.
  EXPECT_EQ(
      summary,
      "Zomet debug summary\n"
      "generated: 2024-05-01T12:00:00.500+02:00\n"
      "app version: 0.1.0\n"
      "zomet_home: " +
          home.path().string() +
          "\n"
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
  // Every message inserted above has "secret words" as its text, so one leaked message would show
  // here.
  EXPECT_EQ(summary.find("secret"), std::string::npos);
}

TEST_F(DebugBundle, a_poisoned_store_lock_leaves_out_the_store_sections) {
  // The exception unwinds while `held` still owns the lock, and that is what poisons it. The catch
  // is empty because the throw has then done its work.
  try {
    auto held = application.state<app::AppState>()->db.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  std::string summary = app::debug_summary(*application.state<app::AppState>(), util::time::now(),
                                           native_messaging::list_instances());
  EXPECT_EQ(summary.find("== connections =="), std::string::npos);
  EXPECT_EQ(summary.find("== message counts"), std::string::npos);
  // The rest of the summary is still written. No instance records exist in this test, so the
  // heading is the very end of the text.
  EXPECT_TRUE(summary.ends_with("\n== extension instances ==\n")) << summary;
}

TEST_F(DebugBundle, zips_the_existing_files_onto_the_desktop_and_reveals_the_folder) {
  fs::create_directories(desktop());
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  std::ofstream(home.path() / "activity.jsonl") << "{}\n";
  fs::create_directories(home.path() / "instances");
  // Of the three files put in this folder just p1.json ends in .json. The other two must stay out,
  // and p1.json is stored by its bare name, without the folder.
  std::ofstream(home.path() / "instances" / "p1.json") << "{}";
  std::ofstream(home.path() / "instances" / "notes.txt") << "x";
  std::ofstream(home.path() / "instances" / "p2.json.bak") << "x";

  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  EXPECT_EQ(archive_names(archive()), (Names{"debug-summary.txt", "activity.jsonl", "p1.json"}));
  EXPECT_EQ(member(archive(), "activity.jsonl"), "{}\n");
  // The folder is what gets opened, not the archive in it.
  EXPECT_EQ(programs.wait_for_args("xdg-open"), std::vector<std::string>{desktop().string()});
  EXPECT_TRUE(
      util::files::read_text(home.path() / "debug-summary.txt", util::files::FileKind::document)
          ->starts_with("Zomet debug summary\n"));
}

// A place that cannot take the archive is named with its cause and the next one is tried: the
// desktop folder, the home folder, then the Zomet folder.
TEST_F(DebugBundle, a_place_that_cannot_be_written_is_named_and_the_next_is_tried) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  const fs::path user = home.path() / "user";
  const std::string name = archive().filename().string();
  fs::create_directories(desktop());
  // The desktop folder and the home folder take no new file.
  auto desktop_refuses = util::folder::InjectedFault::on(util::folder::Operation::write, desktop(),
                                                         std::errc::permission_denied);
  auto home_refuses = util::folder::InjectedFault::on(util::folder::Operation::write, user,
                                                      std::errc::permission_denied);
  ASSERT_TRUE(desktop_refuses && home_refuses);
  // call() hands back the whole answer, failed or not, where value() is for calls that succeed.
  // The second half of this test needs the failure's text.
  std::optional<app::CommandAnswer> answer = call("export_debug_bundle");
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "unknown");
  // The desktop and the user's home both refuse, so the archive ends up in the third place, the
  // Zomet folder, under the same name.
  EXPECT_EQ(util::Json::parse(answer->json), (home.path() / name).string());
  EXPECT_EQ(archive_names(home.path() / name), Names{"debug-summary.txt"});
  for (const fs::path& place : {desktop(), user})
    EXPECT_EQ(
        log.count("debug bundle not written to " + (place / name).string() + ": Permission denied"),
        1u);

  // No place at all (every name of the second taken in the Zomet folder): every cause in the
  // answer, and nothing of this export left behind.
  fs::remove(home.path() / name);
  // The last name an export tries. The plain name and the numbers 2 to 100 make a hundred names,
  // and the folders created below occupy all of them.
  const fs::path last = home.path() / "zomet-debug-20240501-120000-100.zip";
  fs::create_directories(home.path() / name);
  for (int n = 2; n <= 100; ++n)
    fs::create_directories(home.path() /
                           ("zomet-debug-20240501-120000-" + std::to_string(n) + ".zip"));
  answer = call("export_debug_bundle");
  ASSERT_TRUE(answer && !answer->ok);
  // The two faults still hold, so those places give the same cause as before. The third place
  // reports the last name it tried, number 100, with the cause for that one.
  EXPECT_EQ(util::Json::parse(answer->json).get<std::string>(),
            "zip failed: " + archive().string() + ": Permission denied; " + (user / name).string() +
                ": Permission denied; " + last.string() + ": File exists");
  EXPECT_TRUE(fs::is_empty(desktop()));
  EXPECT_FALSE(fs::exists(user / name));
  // The folders standing under the archive names must stay empty too: nothing may be put inside
  // them instead.
  EXPECT_TRUE(fs::is_empty(home.path() / name));
  EXPECT_TRUE(fs::is_empty(last));
  // An export that fails must also clear away its own hidden working files, whose names begin with
  // .zomet-debug.
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zomet-debug")) << entry.path();
}

// Whatever stands under the archive's name, a file, a link (here to another archive) or an
// archive of an earlier export, is never opened or written: the export takes the next name.
TEST_F(DebugBundle, a_taken_name_is_never_opened_and_the_next_name_is_taken) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  const fs::path user = home.path() / "user";
  write(user / "secret.txt", "PRIVATE");
  // The link needs a genuine archive behind it: zip adds to an archive that exists, so writing
  // through the link would succeed and show up as an extra member. With -j just the file name is
  // stored, hence "secret.txt" below.
  auto zipped = platform::run_program(
      {"zip", "-j", (user / "private.zip").string(), (user / "secret.txt").string()}, "",
      std::chrono::seconds(30));
  ASSERT_TRUE(zipped && zipped->status.success());
  fs::create_directories(desktop());
  write(archive(), "not an archive");
  const fs::path second = desktop() / "zomet-debug-20240501-120000-2.zip";
  const fs::path third = desktop() / "zomet-debug-20240501-120000-3.zip";
  fs::create_symlink(user / "private.zip", second);

  // The plain file holds the first name and the link the second, so the export must move on to -3.
  EXPECT_EQ(value("export_debug_bundle"), third.string());
  EXPECT_EQ(archive_names(third), Names{"debug-summary.txt"});
  EXPECT_EQ(util::files::read_text(archive(), util::files::FileKind::document).value_or(""),
            "not an archive");
  // The link is still a link, and its target still has its single member. So the export neither
  // replaced the link nor wrote through it.
  EXPECT_EQ(fs::symlink_status(second).type(), fs::file_type::symlink);
  EXPECT_EQ(archive_names(user / "private.zip"), Names{"secret.txt"});
}

// Two exports within one second give two archives; the second holds what the folder held at its
// own time, not a file deleted after the first.
TEST_F(DebugBundle, two_exports_in_the_same_second_write_two_archives) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  write(home.path() / "activity.jsonl", "{}\n");
  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  // Had the second export added to the first archive, zip would have kept the old activity.jsonl
  // in it. The two lists below tell the cases apart.
  fs::remove(home.path() / "activity.jsonl");
  const fs::path second = desktop() / "zomet-debug-20240501-120000-2.zip";
  EXPECT_EQ(value("export_debug_bundle"), second.string());
  EXPECT_EQ(archive_names(archive()), (Names{"debug-summary.txt", "activity.jsonl"}));
  EXPECT_EQ(archive_names(second), Names{"debug-summary.txt"});
}

// Between trims a log holds more than its window; the bundle packs what its readers see.
TEST_F(DebugBundle, each_log_is_packed_as_its_window_of_newest_lines) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  // Gives the numbered lines from `from` up to but not including `to`, so the same helper writes a
  // log and states the part expected back.
  auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "{\"i\":" + std::to_string(i) + "}\n";
    return text;
  };
  write(home.path() / "activity.jsonl", lines(0, 450));
  write(home.path() / "dev-trace.jsonl", lines(0, 250));
  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  // The windows differ: 400 lines for the activity log, so 450 lines lose the first 50, and 200
  // for the trace, so 250 lines lose 50 as well.
  EXPECT_EQ(member(archive(), "activity.jsonl"), lines(50, 450));
  EXPECT_EQ(member(archive(), "dev-trace.jsonl"), lines(50, 250));
}

// A log grown to 2 GiB is packed as its window of newest lines from its newest part alone, and an
// instance record past its bound is named in the summary's list of what was left out.
TEST_F(DebugBundle, a_2_gib_log_gives_only_its_newest_lines) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  const fs::path trace = home.path() / "dev-trace.jsonl";
  write(trace, "");
  // Extends the empty file to 2^31 bytes that read as zeros, without writing them one by one.
  fs::resize_file(trace, std::uintmax_t{2} << 30);
  // The leading newline ends the long run of zeros, so the two records stand on lines of their
  // own. The expected member holds those two lines and nothing of the zeros.
  std::ofstream(trace, std::ios::app) << "\n{\"i\":1}\n{\"i\":2}\n";
  fs::create_directories(home.path() / "instances");
  // 300 KiB of blanks before {} is still valid JSON, so the record can be refused for its size
  // alone.
  write(home.path() / "instances" / "big.json", std::string(300 * 1024, ' ') + "{}");
  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  EXPECT_EQ(member(archive(), "dev-trace.jsonl"), "{\"i\":1}\n{\"i\":2}\n");
  EXPECT_NE(summary_text(home.path()).find("instances/big.json: larger than its bound"),
            std::string::npos)
      << summary_text(home.path());
}

TEST_F(DebugBundle, goes_to_the_desktop_that_user_dirs_names_else_to_the_home_folder) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  const fs::path user = home.path() / "user";
  // Without this variable the configuration folder is .config under the user's home, where the
  // next line writes the file. A value from the machine running the test would lead elsewhere.
  unsetenv("XDG_CONFIG_HOME");
  write(user / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  fs::create_directories(user / "Schreibtisch");
  const std::string name = "zomet-debug-20240501-120000.zip";
  EXPECT_EQ(value("export_debug_bundle"), (user / "Schreibtisch" / name).string());
  EXPECT_EQ(archive_names(user / "Schreibtisch" / name), Names{"debug-summary.txt"});

  // Now no file names a desktop, and this test never made a Desktop folder, so the home folder is
  // next. The plain name is free there, as the first archive lies in Schreibtisch.
  fs::remove_all(user / ".config");
  EXPECT_EQ(value("export_debug_bundle"), (user / name).string());
  EXPECT_EQ(archive_names(user / name), Names{"debug-summary.txt"});
}

TEST_F(DebugBundle, symbolic_links_are_named_in_the_summary_and_nothing_they_point_to_is_packed) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  const fs::path user = home.path() / "user";
  write(user / ".ssh" / "id_ed25519", "PRIVATE KEY");
  write(user / "passwd", "root:x:0:0");
  write(home.path() / "activity.jsonl", "{}\n");
  write(home.path() / "instances" / "p1.json", R"({"profileId":"p1"})");
  // Three kinds of link: one to a file among the instances, one to a folder whose name ends in
  // .json, and one in the place of a log. Each has a name the export would otherwise pack.
  fs::create_symlink(user / ".ssh" / "id_ed25519", home.path() / "instances" / "evil.json");
  fs::create_directory_symlink(user / ".ssh", home.path() / "instances" / "keys.json");
  fs::create_symlink(user / "passwd", home.path() / "dev-trace.jsonl");

  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  // Neither the links (zip would store each under its own name) nor what they point to.
  EXPECT_EQ(archive_names(archive()), (Names{"debug-summary.txt", "activity.jsonl", "p1.json"}));
  std::string summary = summary_text(home.path());
  // The log's line comes directly after the heading. The instance lines are searched for one by
  // one below, so their order does not matter.
  EXPECT_TRUE(summary.find("\n== left out of the bundle ==\n  dev-trace.jsonl: symbolic link, "
                           "not followed\n") != std::string::npos)
      << summary;
  for (const char* line : {"\n  instances/evil.json: symbolic link, not followed\n",
                           "\n  instances/keys.json: symbolic link, not followed\n"})
    EXPECT_NE(summary.find(line), std::string::npos) << line;
}

TEST_F(DebugBundle, an_instances_folder_that_is_a_link_is_not_followed) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  write(home.path() / "user" / "elsewhere" / "a.json", "SECRET");
  // The folder itself is the link, and a.json inside it is an ordinary file. A check of the single
  // entries would let it through.
  fs::create_directory_symlink(home.path() / "user" / "elsewhere", home.path() / "instances");

  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  EXPECT_EQ(archive_names(archive()), Names{"debug-summary.txt"});
  // One line names the folder, with none for the files behind it, and this list closes the
  // summary.
  EXPECT_TRUE(
      summary_text(home.path())
          .ends_with("\n== left out of the bundle ==\n  instances: symbolic link, not followed\n"))
      << summary_text(home.path());
}

TEST_F(DebugBundle, entries_that_cannot_be_read_are_named_and_the_rest_is_packed) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  const fs::path instances = home.path() / "instances";
  write(instances / "p1.json", R"({"profileId":"p1"})");
  write(instances / "locked.json", "LOCKED");
  // The fault is tied to the name locked.json, so p1.json in the same folder can still be read and
  // must be packed.
  auto locked = util::folder::InjectedFault::on(util::folder::Operation::read, instances,
                                                std::errc::permission_denied, "locked.json");
  ASSERT_TRUE(locked) << locked.error();
  SocketFile socket(instances / "live.json");
  ASSERT_TRUE(socket.bound());
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so an export that opened it that way would hang.
  ASSERT_EQ(::mkfifo((home.path() / "dev-trace.jsonl").c_str(), 0600), 0);
  fs::create_directories(instances / "folder.json");

  std::optional<app::CommandAnswer> answer = call("export_debug_bundle");
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "unknown");
  EXPECT_EQ(util::Json::parse(answer->json), archive().string());
  // Four unreadable entries do not fail the export: it answers ok, packs the one good record and
  // gives each of the others its own cause in the summary.
  EXPECT_EQ(archive_names(archive()), (Names{"debug-summary.txt", "p1.json"}));
  std::string summary = summary_text(home.path());
  for (const char* line : {"\n  dev-trace.jsonl: Not a regular file\n",
                           "\n  instances/live.json: Not a regular file\n",
                           "\n  instances/folder.json: Is a directory\n",
                           "\n  instances/locked.json: Permission denied\n"})
    EXPECT_NE(summary.find(line), std::string::npos) << line << summary;
}

// A folder link put in place of "instances" and taken away again while exports run: no export
// ever packs a file from the folder the link points to.
TEST_F(DebugBundle,
       an_instances_folder_swapped_for_a_link_during_the_export_packs_nothing_from_outside) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  const fs::path instances = home.path() / "instances";
  const fs::path real = home.path() / "instances.real";
  write(real / "p1.json", R"({"profileId":"p1"})");
  // Both folders hold a p1.json, so the packed content, not the name, tells which folder was read.
  write(home.path() / "user" / "elsewhere" / "p1.json", "SECRET");
  const fs::path link = home.path() / "instances.link";
  fs::create_directory_symlink(home.path() / "user" / "elsewhere", link);
  fs::rename(real, instances);

  std::atomic<bool> done = false;
  std::thread swapper([&] {
    // Each round puts the link in place and the real folder back, by rename, as an attacker would.
    std::error_code ec;
    // One round takes "instances" through four states: missing, the link, missing again, the real
    // folder. An export may meet any of them, even between two of its own steps.
    while (!done) {
      fs::rename(instances, real, ec);
      fs::rename(link, instances, ec);
      fs::rename(instances, link, ec);
      fs::rename(real, instances, ec);
    }
  });
  for (int round = 0; round < 200; ++round) {
    auto answer = call("export_debug_bundle");
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "unknown");
    const std::string packed = member(archive(), "p1.json");
    // An empty result is fine: the record may be absent when the export ran while the folder was
    // missing or was the link. Just the outside content is wrong.
    ASSERT_NE(packed, "SECRET") << "round " << round;
    // Frees the name for the next round. Otherwise the next export would take -2, and archive()
    // would go on showing this round's file.
    fs::remove(archive());
  }
  // Must come before join(), since the thread's loop ends on this flag alone.
  done = true;
  swapper.join();
}

TEST_F(DebugBundle, fifty_thousand_instance_records_are_all_packed) {
  FakePrograms programs(home.path() / "fake");
  programs.add_recorder("xdg-open");
  fs::create_directories(desktop());
  const fs::path instances = home.path() / "instances";
  fs::create_directories(instances);
  // The raw string stops after the letter p, so number 7 gives {"profileId":"p7"} in
  // profile-7.json.
  for (int i = 0; i < 50'000; ++i)
    std::ofstream(instances / ("profile-" + std::to_string(i) + ".json"))
        << R"({"profileId":"p)" << i << "\"}";
  EXPECT_EQ(value("export_debug_bundle"), archive().string());
  // The 50,000 records and the summary. Checking the highest-numbered record as well shows that it
  // was packed with its content and not just listed.
  EXPECT_EQ(archive_names(archive()).size(), 50'001u);
  EXPECT_EQ(member(archive(), "profile-49999.json"), R"({"profileId":"p49999"})");
}

}  // namespace
