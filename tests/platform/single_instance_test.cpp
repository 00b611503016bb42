// The single-instance socket as local processes reach it: the running instance is the test shell,
// second launches are real launches of it, and other clients speak to its socket directly.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <thread>

#include "fixtures/gmail_thread.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/fake_gog.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"
#include "util/files.h"
#include "util/folder.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::TempHome;
using testing_support::TestShellProcess;

// The running instance's socket, as the test shell finds it for the same Zomet folder.
std::string instance_socket() {
  return platform::SingleInstance::socket_path(
             platform::SingleInstance::folder_key(paths::zomet_home()))
      .value_or("")
      .string();
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A connection to the instance from this process.
class RawClient {
 public:
  RawClient() {
    platform::ignore_sigpipe();
    sockaddr_un address = address_of(instance_socket());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Sends all of `bytes`; false once the instance no longer takes them.
  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  // "taken" (the acknowledgement), "ending" (the instance takes no launch any more), "closed"
  // (ended without either) or "silent" within `timeout`.
  std::string answer(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return "silent";
    char byte = 0;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n == 1 && byte == platform::kLaunchTaken) return "taken";
    if (n == 1 && byte == platform::kInstanceEnding) return "ending";
    return "closed";
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Claims in one process: the holder takes a later claim's launch; a holder of this user that
// does not take it makes the later claim fail with the reason, rather than start a second instance.
TEST(SingleInstanceClaim, a_later_claim_hands_over_only_when_the_holder_takes_it) {
  const std::string key = "claim-test-" + std::to_string(::getpid());
  std::promise<platform::SecondLaunch> received;
  auto holder = platform::SingleInstance::claim(
      key, {}, [&](platform::SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_TRUE(holder) << holder.error();
  EXPECT_FALSE((*holder)->handed_over());
  auto later = platform::SingleInstance::claim(key, {{"zomet", "zomet://connect/x"}, "/work"}, {});
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE((*later)->handed_over());
  auto launch = received.get_future();
  ASSERT_EQ(launch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto taken = launch.get();
  EXPECT_EQ(taken.args, (std::vector<std::string>{"zomet", "zomet://connect/x"}));
  EXPECT_EQ(taken.working_folder, "/work");
  holder->reset();

  // A holder that reads the launch and closes without taking it.
  const fs::path socket = platform::SingleInstance::socket_path(key).value();
  auto files = util::folder::Folder::open(socket.parent_path());
  ASSERT_TRUE(files);
  auto held = files->lock(fs::path(socket.filename()).replace_extension(".lock"),
                          util::folder::LockMode::exclusive, util::folder::LockWait::try_once);
  ASSERT_TRUE(held) << held.error();
  sockaddr_un address = address_of(socket.string());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::unlink(socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread closer([listener] {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    char buffer[256];
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
  });
  auto refused = platform::SingleInstance::claim(key, {{"zomet"}, "/"}, {});
  closer.join();
  ::close(listener);
  (void)::unlink(socket.c_str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The running instance did not take the launch: it closed the connection without "
            "taking it");
}

// A holder that is ending takes no launch but keeps the name: a later claim waits until the
// holder is gone and then holds the instance itself.
TEST(SingleInstanceClaim,
     a_claim_meeting_an_ending_holder_waits_for_its_end_then_holds_the_instance) {
  const std::string key = "ending-test-" + std::to_string(::getpid());
  std::atomic<int> taken{0};
  auto holder = platform::SingleInstance::claim(key, {}, [&](platform::SecondLaunch) { ++taken; });
  ASSERT_TRUE(holder) << holder.error();
  (*holder)->begin_ending();
  auto later = std::async(std::launch::async, [&] {
    return platform::SingleInstance::claim(key, {{"zomet", "zomet://connect/x"}, "/"}, {});
  });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
      << "the later claim ended while the holder still held the name";
  holder->reset();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto claimed = later.get();
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_FALSE((*claimed)->handed_over());
  EXPECT_EQ(taken.load(), 0);
}

TEST(SingleInstanceKey, every_path_to_a_folder_gives_its_one_key) {
  TempHome home;
  const fs::path folder = home.path() / "zomet";
  fs::create_directories(folder / "inner");
  fs::create_directory_symlink(folder, home.path() / "link");
  const std::string key = platform::SingleInstance::folder_key(folder);
  for (const fs::path& spelling :
       {fs::path(folder.string() + "/"), fs::path(folder.string() + "//"),
        home.path() / "." / "zomet", folder / "inner" / "..", home.path() / "link",
        fs::path((home.path() / "link").string() + "/")})
    EXPECT_EQ(platform::SingleInstance::folder_key(spelling), key) << spelling;
  fs::rename(folder, home.path() / "renamed");
  EXPECT_EQ(platform::SingleInstance::folder_key(home.path() / "renamed"), key)
      << "the same folder";
  fs::create_directories(folder);
  EXPECT_NE(platform::SingleInstance::folder_key(folder), key)
      << "another folder under the old name";
  // A folder not created yet: its existing part resolved, the rest appended.
  EXPECT_EQ(platform::SingleInstance::folder_key(home.path() / "link" / "new" / ".." / "later/"),
            fs::canonical(folder).string() + "/later");
}

// An instance whose Gmail client is sending a reply: the action's conversation and account in
// the store, the fake client answering after `seconds`.
class SendUnderWay : public testing::Test {
 protected:
  SendUnderWay() {
    fs::create_directories(user());
    gog_.answer("send", {{"id", "sent-1"}});
    gog_.fixture("send.sleep", "5");
    shell_ = TestShellProcess::start(home_.path().string(), user());
    if (!shell_) return;
    auto db = testing_support::open_store();
    fixtures::seed_gmail_thread(db);
    const util::Json added = shell_->invoke("add_action", {{"actionType", "reply"},
                                                           {"sourcePlatform", "gmail"},
                                                           {"targetRef", "T1"},
                                                           {"payload", "See you"}});
    if (added.is_object() && added.contains("value") && added["value"].is_object())
      action_ = added["value"].value("id", std::string());
  }
  ~SendUnderWay() override {
    if (approving_.joinable()) approving_.join();
  }
  std::string user() const { return (home_.path() / "user").string(); }

  // Approves the reply on a thread of its own and answers once the client is sending it. The
  // shell's HTTP client is busy with the approval until approved() is called.
  bool approve() {
    approving_ = std::thread([this] {
      approval_ = shell_->invoke("approve_action", {{"id", action_}, {"approve", true}});
    });
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (fs::exists(gog_.folder() / "send.pid")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  util::Json approved() {
    approving_.join();
    return approval_;
  }
  // "status|result|error" of the reply, read from the store.
  std::string outcome() {
    auto db = testing_support::open_store();
    return testing_support::scalar(
        db,
        "SELECT status || '|' || IFNULL(result, '-') || '|' || IFNULL(error, '-') FROM actions "
        "WHERE id = '" +
            action_ + "'");
  }
  size_t sends() const {
    size_t count = 0;
    for (const auto& call : gog_.calls())
      count += std::find(call.begin(), call.end(), "send") != call.end();
    return count;
  }

  TempHome home_;
  testing_support::FakeGog gog_{home_.path() / "gog"};
  std::unique_ptr<TestShellProcess> shell_;
  std::string action_;
  std::thread approving_;
  util::Json approval_;
};

TEST_F(SendUnderWay, every_spelling_of_the_folder_hands_over_and_the_send_goes_out_once) {
  ASSERT_TRUE(shell_);
  ASSERT_FALSE(action_.empty());
  fs::create_directory_symlink(home_.path(), fs::path(user()) / "link");
  const std::vector<std::string> spellings = {
      home_.path().string() + "/",
      (home_.path().parent_path() / "." / home_.path().filename()).string(),
      (fs::path(user()) / "link").string(), (fs::path(user()) / "..").string()};
  ASSERT_TRUE(approve());
  for (const std::string& spelling : spellings)
    EXPECT_EQ(testing_support::run_second_launch(spelling, user()), 0) << spelling;
  util::Json approval = approved();
  EXPECT_EQ(approval["ok"], true) << approval.dump();
  EXPECT_EQ(outcome(), "done|sent-1|-");
  EXPECT_EQ(sends(), 1u);
  // Each launch reached this instance, which brought its window forward.
  EXPECT_EQ(shell_->window()["requests"].size(), 3 * spellings.size()) << shell_->window().dump();
}

TEST_F(SendUnderWay, a_launch_while_the_instance_ends_waits_then_starts_and_acts_on_its_link) {
  ASSERT_TRUE(shell_);
  ASSERT_FALSE(action_.empty());
  ASSERT_TRUE(approve());
  shell_->terminate();
  // Launches sent until the instance answers that it is ending: it has handled the SIGTERM.
  ASSERT_TRUE(testing_support::eventually([] {
    RawClient launch;
    if (!launch.connected() || !launch.send(R"({"args":["zomet"],"cwd":"/"})"
                                            "\n"))
      return false;
    launch.end_sending();
    return launch.answer(std::chrono::seconds(5)) == "ending";
  }));
  // The launch waits until the ending instance, still sending, has ended; then it is the instance.
  auto next = TestShellProcess::start(home_.path().string(), user(), {"zomet://connect/telegram"},
                                      std::chrono::seconds(40));
  ASSERT_TRUE(next);
  (void)approved();
  EXPECT_EQ(shell_->wait(std::chrono::seconds(20)), 0);
  std::vector<std::string> platforms;
  const util::Json connections = next->invoke("list_connections");
  ASSERT_TRUE(connections.is_object()) << "no answer";
  for (const auto& connection : connections.value("value", util::Json::array()))
    platforms.push_back(connection["platform"]);
  EXPECT_NE(std::find(platforms.begin(), platforms.end(), "telegram"), platforms.end());
  EXPECT_EQ(outcome(), "done|sent-1|-");
  EXPECT_EQ(sends(), 1u);
}

// The Zomet folder reached through a bind mount is the same folder: the launch there hands over
// to the running instance, which sends the reply once.
TEST_F(SendUnderWay, a_launch_through_a_bind_mount_of_the_folder_hands_over) {
  ASSERT_TRUE(shell_);
  ASSERT_FALSE(action_.empty());
  const fs::path bound = fs::temp_directory_path() / ("zomet-bound-" + std::to_string(::getpid()));
  fs::create_directories(bound);
  if (::mount(home_.path().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    const std::string why = util::files::os_error_text(errno);
    fs::remove(bound);
    GTEST_SKIP() << "bind mount refused: " << why;
  }
  ASSERT_TRUE(approve());
  EXPECT_EQ(testing_support::run_second_launch(bound.string(), user()), 0);
  util::Json approval = approved();
  ::umount2(bound.c_str(), MNT_DETACH);
  fs::remove(bound);
  EXPECT_EQ(approval["ok"], true) << approval.dump();
  EXPECT_EQ(outcome(), "done|sent-1|-");
  EXPECT_EQ(sends(), 1u);
}

// The Zomet folder renamed while the instance runs: a launch on the new name reaches the same
// instance, and the instance makes no new store at the old name but says where its store went.
TEST_F(SendUnderWay, a_folder_renamed_under_the_instance_gets_no_new_empty_store) {
  ASSERT_TRUE(shell_);
  const fs::path renamed = home_.path().string() + "-renamed";
  fs::rename(home_.path(), renamed);
  const util::Json answer = shell_->invoke("list_actions");
  const bool handed_over =
      testing_support::run_second_launch(renamed.string(), (renamed / "user").string()) == 0;
  const bool made_anew = fs::exists(home_.path() / "data" / "zomet.db");
  fs::remove_all(home_.path());
  fs::rename(renamed, home_.path());
  EXPECT_NE(answer.dump().find("is no longer there"), std::string::npos) << answer.dump();
  EXPECT_NE(answer.dump().find((home_.path() / "data" / "zomet.db").string()), std::string::npos);
  EXPECT_FALSE(made_anew);
  EXPECT_TRUE(handed_over);
}

class SingleInstance : public testing::Test {
 protected:
  SingleInstance() {
    fs::create_directories(home_.path() / "user");
    shell_ = TestShellProcess::start(home_.path().string(), user());
  }
  std::string user() const { return (home_.path() / "user").string(); }
  // Platforms of the connections the instance declared.
  std::vector<std::string> declared() {
    std::vector<std::string> platforms;
    const util::Json answer = shell_->invoke("list_connections");
    for (const auto& connection : answer["value"]) platforms.push_back(connection["platform"]);
    return platforms;
  }

  TempHome home_;
  std::unique_ptr<TestShellProcess> shell_;
};

TEST_F(SingleInstance, a_silent_client_holds_up_no_second_launch_and_is_cut_off) {
  ASSERT_TRUE(shell_);
  RawClient silent;
  ASSERT_TRUE(silent.connected());
  // A launch sent beside it is taken while the silent client is still waited for (until its read
  // deadline): the instance did not wait for the silent one first.
  RawClient beside;
  ASSERT_TRUE(beside.connected());
  ASSERT_TRUE(beside.send(R"({"args":["zomet","zomet://connect/linkedin"],"cwd":"/"})"
                          "\n"));
  EXPECT_EQ(beside.answer(std::chrono::seconds(5)), "taken");
  EXPECT_EQ(silent.answer(std::chrono::milliseconds(0)), "silent")
      << "the launch was taken only once the silent client was cut off";
  EXPECT_EQ(shell_->next_event("open-connection", std::chrono::seconds(10))["data"], "linkedin");
  EXPECT_EQ(silent.answer(std::chrono::seconds(5)), "closed");
  // A second launch of the application beside another silent client is taken as well.
  RawClient another;
  ASSERT_TRUE(another.connected());
  EXPECT_EQ(
      testing_support::run_second_launch(home_.path().string(), user(), {"zomet://connect/slack"}),
      0);
}

TEST_F(SingleInstance, a_launch_longer_than_the_bound_is_cut_off_and_the_instance_keeps_serving) {
  ASSERT_TRUE(shell_);
  {
    RawClient flood;
    ASSERT_TRUE(flood.connected());
    EXPECT_FALSE(flood.send(std::string(1 << 20, 'x'))) << "1 MiB without a line end is refused";
    EXPECT_EQ(flood.answer(std::chrono::seconds(5)), "closed");
  }
  EXPECT_EQ(
      testing_support::run_second_launch(home_.path().string(), user(), {"zomet://connect/slack"}),
      0);
  EXPECT_EQ(shell_->next_event("open-connection", std::chrono::seconds(10))["data"], "slack");
}

// What a client sends and what it gets back.
TEST_F(SingleInstance, only_a_whole_launch_message_within_the_bound_is_taken) {
  ASSERT_TRUE(shell_);
  // A message of exactly `size` bytes: {"args":["zomet","xxx…"]}.
  auto message_of = [](size_t size) {
    const std::string frame = R"({"args":["zomet",""]})";
    return R"({"args":["zomet",")" + std::string(size - frame.size(), 'x') + "\"]}";
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool end_sending;
    const char* answer;
  } cases[] = {
      {"a line",
       R"({"args":["zomet"],"cwd":"/"})"
       "\n",
       false, "taken"},
      {"ended by the end of sending", R"({"args":["zomet"]})", true, "taken"},
      {"what follows the line end is ignored", "{}\ntrailing", false, "taken"},
      {"the largest message", message_of(platform::kMaxLaunchMessage) + "\n", false, "taken"},
      {"one byte more", message_of(platform::kMaxLaunchMessage + 1) + "\n", false, "closed"},
      {"not JSON", "zomet://connect/x\n", false, "closed"},
      {"JSON but no object",
       R"(["zomet"])"
       "\n",
       false, "closed"},
      {"nested past the JSON limit", std::string(600, '[') + "\n", false, "closed"},
      {"a part of a line, then nothing", R"({"args":)", false, "closed"},
  };
  for (const Case& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.connected()) << c.what;
    client.send(c.bytes);
    if (c.end_sending) client.end_sending();
    EXPECT_EQ(client.answer(std::chrono::seconds(5)), c.answer) << c.what;
  }
  EXPECT_EQ(declared(), std::vector<std::string>{});
}

// Run as another user, a client cannot reach the socket in this user's own folder; the same
// client run as this user is taken.
TEST_F(SingleInstance, a_launch_from_another_user_is_refused_and_declares_nothing) {
  ASSERT_TRUE(shell_);
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  auto probe =
      platform::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"},
                            "", std::chrono::seconds(10));
  if (!probe || !probe->status.success()) GTEST_SKIP() << "setpriv cannot switch users here";

  struct Case {
    const char* who;
    std::vector<std::string> as;
    const char* platform;
    const char* answer;
    std::vector<std::string> declared;
  } cases[] = {
      {"nobody",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       "telegram",
       "unreachable: Permission denied\n",
       {}},
      {"this user", {}, "slack", "taken\n", {"slack"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.as;
    argv.insert(argv.end(),
                {ZOMET_INSTANCE_CLIENT, "send", instance_socket(),
                 std::string(R"({"args":["zomet","zomet://connect/)") + c.platform + "\"]}"});
    auto run = platform::run_program(argv, "", std::chrono::seconds(10));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, c.answer) << c.who << ": " << run->err;
    if (!c.declared.empty()) {
      EXPECT_EQ(shell_->next_event("open-connection", std::chrono::seconds(10))["data"],
                c.platform);
    }
    EXPECT_EQ(declared(), c.declared) << c.who;
  }
  // Once for the launch and once for the link it declared: only this user's launch.
  EXPECT_EQ(shell_->window()["requests"],
            (util::Json{"show", "unminimize", "focus", "show", "unminimize", "focus"}));
}

// Another user who gets to the instance's name first: inside this user's own folder it cannot
// bind it, so two launches make one instance; a folder under that name made by the other user
// stops every launch with a message, so no instance runs unguarded beside another.
TEST(SingleInstanceFolder, another_user_cannot_hold_the_name_before_two_launches) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  auto probe =
      platform::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"},
                            "", std::chrono::seconds(10));
  if (!probe || !probe->status.success()) GTEST_SKIP() << "setpriv cannot switch users here";
  TempHome home;
  const fs::path user = home.path() / "user";
  fs::create_directories(user);
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  // The Zomet folder beside the runtime folder: a start closes the Zomet folder to other users,
  // everything in it included.
  const fs::path zomet = home.path() / "zomet";
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 01777), 0);  // open to every user, as /tmp is
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::vector<std::string> as_nobody = {
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZOMET_INSTANCE_CLIENT, "hold"};
  // Holds the name as nobody until its input ends; answers what it printed.
  auto hold = [&](const fs::path& socket) {
    platform::SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    std::vector<std::string> argv = as_nobody;
    argv.push_back(socket.string());
    auto holder = platform::ChildProcess::spawn(argv, options);
    std::string line;
    char c = 0;
    while (holder && ::read((*holder)->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return std::pair{std::move(holder), line};
  };

  // This user's folder, made first: nobody cannot bind in it.
  const std::string socket = instance_socket();
  ASSERT_FALSE(socket.empty());
  {
    auto [holder, said] = hold(socket);
    EXPECT_EQ(said, "refused: Permission denied");
    auto first = TestShellProcess::start(zomet.string(), user.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(testing_support::run_second_launch(zomet.string(), user.string(),
                                                 {"zomet://connect/slack"}),
              0);
    EXPECT_EQ(first->next_event("open-connection", std::chrono::seconds(10))["data"], "slack");
  }

  // The folder made by nobody, who binds the name in it: both launches stop and say why.
  fs::remove_all(runtime / "zomet");
  auto [holder, said] = hold(socket);
  EXPECT_EQ(said, "holding");
  for (int launch = 0; launch < 2; ++launch) {
    auto run = platform::run_program({ZOMET_TEST_SHELL}, "", std::chrono::seconds(20),
                                     {{"ZOMET_HOME", zomet.string()}, {"HOME", user.string()}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.text(), "exit status: 1") << run->out;
    EXPECT_NE(run->err.find("The single-instance folder " + (runtime / "zomet").string() +
                            " belongs to another user; Zomet does not start. Remove it, or set "
                            "XDG_RUNTIME_DIR to a folder of your own.\n"),
              std::string::npos)
        << run->err;
  }
}

// Two launches of one user whose environments name different single-instance folders (a remote
// shell beside the desktop session) claim different names; the lock inside the Zomet folder still
// lets one instance alone run there. The second stops and says why, and the first goes on taking
// the launches of its own environment.
TEST(SingleInstanceFolder, launches_with_other_single_instance_folders_make_one_instance) {
  TempHome home;
  const fs::path user = home.path() / "user";
  fs::create_directories(user);
  using Environment = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Environment first;
    Environment second;
    fs::path second_folder;  // the single-instance folder the second launch names
  } cases[] = {
      {"another XDG_RUNTIME_DIR",
       {{"XDG_RUNTIME_DIR", (home.path() / "run-1").string()}},
       {{"XDG_RUNTIME_DIR", (home.path() / "run-2").string()}},
       home.path() / "run-2" / "zomet"},
      {"another TMPDIR without XDG_RUNTIME_DIR",
       {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", (home.path() / "tmp-1").string()}},
       {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", (home.path() / "tmp-2").string()}},
       home.path() / "tmp-2" / ("zomet-" + std::to_string(::geteuid()))},
  };
  for (const Case& c : cases) {
    for (const Environment& environment : {c.first, c.second})
      for (const auto& [name, value] : environment)
        if (!value.empty()) fs::create_directories(value);
    for (const auto& [name, value] : c.first) setenv(name.c_str(), value.c_str(), 1);
    auto first = TestShellProcess::start(home.path().string(), user.string());
    ASSERT_TRUE(first) << c.what;

    Environment second = c.second;
    second.insert(second.end(), {{"ZOMET_HOME", home.path().string()}, {"HOME", user.string()}});
    auto run = platform::run_program({ZOMET_TEST_SHELL, "zomet://connect/slack"}, "",
                                     std::chrono::seconds(20), second);
    ASSERT_TRUE(run) << c.what << ": " << run.error();
    EXPECT_EQ(run->status.text(), "exit status: 1") << c.what << ": " << run->out;
    EXPECT_NE(run->err.find("Zomet already runs on " + home.path().string() +
                            ", started where the single-instance folder is not " +
                            c.second_folder.string() +
                            " (another XDG_RUNTIME_DIR or TMPDIR); this launch cannot hand over "
                            "to it and does not start.\n"),
              std::string::npos)
        << c.what << ": " << run->err;

    EXPECT_EQ(testing_support::run_second_launch(home.path().string(), user.string(),
                                                 {"zomet://connect/telegram"}),
              0)
        << c.what;
    EXPECT_EQ(first->next_event("open-connection", std::chrono::seconds(10))["data"], "telegram")
        << c.what << ": the first instance took the launch of its own environment alone";
    EXPECT_EQ(first->stop(), 0) << c.what;
  }
}

}  // namespace
