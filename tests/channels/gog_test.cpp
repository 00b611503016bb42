/*
 * Exercises the code that finds the `gog` program, runs it with a time and an output limit, and
 * turns its output into JSON or an error text. The fake client's folder decides what a run writes,
 * how long it takes and how it exits. Several tests also look from outside at what a run leaves
 * behind: pid files tell whether the client is gone, and /proc gives the memory used. The lookup
 * tests build on the same fixture and steer the search through environment variables and files in
 * a temporary home.
 */
#include "channels/gog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <limits>

#include "platform/process.h"
#include "support/fake_gog.h"
#include "support/forked.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeGog;

class GogRunner : public testing::Test {
 protected:
  // Points HOME into the temporary folder, so a client installed in the real home is not found.
  // `setenv` copies the text, so the temporary path may go away afterwards.
  GogRunner() { setenv("HOME", (home.path() / "user").c_str(), 1); }
  util::Result<util::Json> list_call() { return email::run_gog_json({"-j", "auth", "list"}); }
  testing_support::TempHome home;
};

TEST_F(GogRunner, outcomes_of_a_run) {
  // More than a pipe holds by default on Linux, so a client writing this much blocks unless its
  // output is read while it runs. The table tries it on each of the two outputs.
  const std::string mebibyte(1 << 20, 'a');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // fixture file, bytes
    std::string error_start;                                 // empty: the run succeeds
  };
  const Case cases[] = {
      {"empty output", {{"accounts.status", "0"}}, "gog returned invalid JSON: "},
      {"not JSON", {{"accounts.json", "{\"accounts\":"}}, "gog returned invalid JSON: "},
      {"exit 2 with padded error output",
       {{"accounts.err", "  token expired for me@example.com \n"}, {"accounts.status", "2"}},
       "gog exited with exit status: 2: token expired for me@example.com"},
      {"invalid UTF-8 on a success",
       {{"accounts.json", "\"caf\xe9\""}},
       "gog produced invalid UTF-8: "},
      {"invalid UTF-8 error output is kept with the bad byte replaced",
       {{"accounts.err", "quota \xff exceeded\n"}, {"accounts.status", "3"}},
       "gog exited with exit status: 3: quota \uFFFD exceeded"},
      {"1 MiB on standard output", {{"accounts.json", "{\"blob\":\"" + mebibyte + "\"}"}}, ""},
      {"1 MiB on standard error, then success",
       {{"accounts.err", mebibyte}, {"accounts.json", "{}"}},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh folder for each case, so the files of one case cannot affect the next.
    FakeGog gog(home.path() / ("case-" + std::to_string(++n)));
    for (const auto& [file, bytes] : c.files) gog.fixture(file, bytes);
    auto run = list_call();
    if (c.error_start.empty()) {
      EXPECT_TRUE(run) << c.what << ": " << run.error();
      continue;
    }
    ASSERT_FALSE(run) << c.what;
    // A trailing space in the expected text marks a prefix: the parser's own wording follows it
    // and is not pinned. The other errors must match in full.
    if (c.error_start.ends_with(' '))
      EXPECT_TRUE(run.error().starts_with(c.error_start)) << c.what << ": " << run.error();
    else
      EXPECT_EQ(run.error(), c.error_start) << c.what;
  }
  FakeGog big(home.path() / "big");
  big.fixture("accounts.json", "{\"blob\":\"" + mebibyte + "\"}");
  // The large answer must also arrive whole; a shortened one could still have been reported as a
  // success.
  EXPECT_EQ((*list_call())["blob"].get<std::string>().size(), mebibyte.size());
}

TEST_F(GogRunner, a_client_past_its_limit_is_killed_and_reaped) {
  FakeGog gog(home.path() / "gog");
  // Sleeps well past the ten seconds allowed below, so waiting for the client to end by itself
  // would fail the timing check.
  gog.fixture("accounts.sleep", "20");
  gog.fixture("accounts.json", "{}");
  auto started = std::chrono::steady_clock::now();
  auto run = email::run_gog_json({"-j", "auth", "list"}, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "gog timed out after 1s");
  std::ifstream pid_file(gog.folder() / "accounts.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie still has its pid, so
  // the call would succeed for a client that was killed but not waited for.
  EXPECT_EQ(::kill(pid, 0), -1);  // neither running nor left as a zombie
  EXPECT_EQ(errno, ESRCH);
}

// A client that writes without end, run in a process whose address space is capped at what it
// holds plus a little more than the output limit: the run stops at the limit with its error, the
// client killed and reaped, where keeping everything would end the process.
TEST_F(GogRunner, a_client_that_writes_without_end_is_stopped_at_the_output_limit) {
  FakeGog gog(home.path() / "gog");
  gog.write_without_end("accounts");
  // The memory cap applies to a whole process, so it is set in a forked child and the test process
  // keeps its own limits. The child answers with text, which the parent compares.
  auto forked = testing_support::in_forked_child([] {
    std::ifstream status("/proc/self/status");
    rlim_t held = 0;
    // The line reads "VmSize:", then blanks, then a number in kB. `substr(7)` drops the seven
    // characters of the name, `stoull` skips the blanks, and the factor 1024 gives bytes.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) held = std::stoull(line.substr(7)) * 1024;
    // The headroom is two and a half times the output limit: with 64 MiB that is 160 MiB, enough
    // to hold the output up to the limit but not an endless one.
    const rlim_t cap = held + 5 * platform::kMaxProgramOutput / 2;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no cap");
    auto run = email::run_gog_json({"-j", "auth", "list"});
    // Every child of this process has been reaped.
    const bool reaped = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    return (run ? "succeeded" : run.error()) + (reaped ? "|reaped" : "|left");
  });
  // A child that ran out of memory and died shows up here, by its status, before its text is
  // compared.
  EXPECT_TRUE(WIFEXITED(forked.status) && WEXITSTATUS(forked.status) == 0)
      << "status " << forked.status;
  EXPECT_EQ(forked.text, "gog wrote more than 64 MiB of output and was stopped|reaped");
  std::ifstream pid_file(gog.folder() / "accounts.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(GogRunner, a_client_that_ended_answers_at_once_though_its_helper_keeps_the_outputs_open) {
  FakeGog gog(home.path() / "gog");
  gog.answer("accounts", {{"accounts", {{{"email", "me@example.com"}, {"services", {"gmail"}}}}}});
  // Covers the failing path too: the error output has to be read although the helper still holds
  // it open.
  gog.fail("search", 2, "quota exceeded\n");
  for (const char* name : {"accounts", "search"}) gog.leave_helper(name, 70);
  // Timed from the client's last steps: collecting the helper's outputs would take 3 s.
  std::optional<testing_support::HelperLeft> helper(std::in_place, gog, "accounts");
  auto accounts = email::list_accounts();
  auto left = helper->at();
  ASSERT_TRUE(left) << "the client left no helper";
  // Two seconds is below the three that waiting for the helper's outputs would take, so the check
  // tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - *left, 2s);
  ASSERT_TRUE(accounts) << accounts.error();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].address, "me@example.com");
  // A failing client is answered with its own error output, not with a time-out.
  helper.emplace(gog, "search");
  EXPECT_EQ(email::run_gog_json({"-a", "me@example.com", "-j", "gmail", "search", "x"}).error(),
            "gog exited with exit status: 2: quota exceeded");
  left = helper->at();
  ASSERT_TRUE(left) << "the client left no helper";
  EXPECT_LT(std::chrono::steady_clock::now() - *left, 2s);
}

TEST_F(GogRunner, the_standard_time_limit_is_forty_five_seconds) {
  // The timing tests pass a shorter limit of their own, so they would not notice a change to this
  // value.
  EXPECT_EQ(email::kGogTimeLimit, 45s);
}

// Checks the order in which the program is looked for. Each test controls the variable, the home
// folder and the login shell, and relies on nothing being installed in the system places.
class GogLookup : public GogRunner {
 protected:
  void SetUp() override {
    for (const char* place :
         {"/opt/homebrew/bin/gog", "/usr/local/bin/gog", "/usr/bin/gog", "/bin/zsh"})
      if (fs::exists(place)) {
        // `GTEST_SKIP` in `SetUp` also keeps the test body from running. These paths lie outside
        // the temporary home, so the tests cannot hide a file that exists there.
        GTEST_SKIP() << place << " exists on this machine";
      }
    fs::create_directories(user);
    unsetenv("ZOMET_GOG_BIN");
    // /bin/false prints nothing and fails, so asking the shell finds no client unless a test puts
    // its own script in place.
    setenv("SHELL", "/bin/false", 1);
  }
  fs::path write(const fs::path& path, const std::string& text, mode_t mode) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this line. Linux
    // refuses to run a file that is still open for writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path user = home.path() / "user";
};

TEST_F(GogLookup, a_variable_naming_nothing_falls_through_to_the_home_folder) {
  fs::path local = write(user / ".local" / "bin" / "gog", "", 0755);
  setenv("ZOMET_GOG_BIN", (home.path() / "missing").c_str(), 1);
  EXPECT_EQ(email::gog_bin(), local);
  // Both home folders now hold a client and the one under .bun wins. The new file is seen at once,
  // so the earlier result was not remembered.
  fs::path bun = write(user / ".bun" / "bin" / "gog", "", 0755);
  EXPECT_EQ(email::gog_bin(), bun);
  EXPECT_EQ(email::gog_status(), (util::Json{{"installed", true}, {"path", bun.string()}}));
}

TEST_F(GogLookup, a_variable_naming_a_file_that_cannot_run_gives_the_launch_text) {
  // Mode 0644 leaves out the execute bit. The file exists, so the variable still wins and the
  // search stops there; the trouble only shows when the client is launched.
  fs::path plain = write(home.path() / "gog", "#!/bin/sh\necho {}\n", 0644);
  setenv("ZOMET_GOG_BIN", plain.c_str(), 1);
  EXPECT_EQ(email::gog_bin(), plain);
  EXPECT_EQ(email::run_gog_json({"-j", "auth", "list"}).error(),
            "Failed to launch gog: Permission denied");
}

TEST_F(GogLookup, the_login_shell_is_asked_last) {
  // This folder is none of the places searched directly, so only the shell can name it.
  fs::path found = write(home.path() / "tools" / "gog", "", 0755);
  struct Case {
    std::string script;
    std::optional<fs::path> expected;
  };
  // The first script prints the path only when called with `-lc` and `command -v gog`, which pins
  // the exact question. A printed path is ignored if the shell exits with an error or if nothing
  // exists at that path.
  const Case cases[] = {
      {"[ \"$1 $2\" = '-lc command -v gog' ] && printf '%s\\n' '" + found.string() + "'", found},
      {"printf '%s\\n' '" + found.string() + "'; exit 1", std::nullopt},
      {"exit 0", std::nullopt},
      {"printf '%s\\n' '" + (home.path() / "nothing").string() + "'", std::nullopt},
  };
  for (const Case& c : cases) {
    fs::path shell = write(home.path() / "shell", "#!/bin/sh\n" + c.script + "\n", 0755);
    setenv("SHELL", shell.c_str(), 1);
    EXPECT_EQ(email::gog_bin(), c.expected) << c.script;
  }
  // The shell of the last case is still set, so the client counts as missing, and a run gives the
  // install hint.
  EXPECT_EQ(email::gog_status(), (util::Json{{"installed", false}, {"path", nullptr}}));
  EXPECT_EQ(email::run_gog_json({"-j", "auth", "list"}).error(),
            "gog not found. Install it with: brew install gogcli");
}

TEST_F(GogRunner, accounts_are_listed_only_with_an_address_and_the_gmail_service) {
  FakeGog gog(home.path() / "gog");
  // Two of the six entries remain. The others lack the gmail service, have no service list, or
  // have an address that is empty or not text. Within a kept entry the number 7 is dropped from
  // the services, and the address keeps its capitals.
  gog.answer("accounts",
             {{"accounts",
               {{{"email", "Work@Example.com"}, {"services", {"calendar", "gmail", 7, "drive"}}},
                {{"email", "cal@example.com"}, {"services", {"calendar"}}},
                {{"email", "none@example.com"}},
                {{"email", ""}, {"services", {"gmail"}}},
                {{"email", 5}, {"services", {"gmail"}}},
                {{"email", "me@example.com"}, {"services", {"gmail"}}}}}});
  auto accounts = email::list_accounts();
  ASSERT_TRUE(accounts) << accounts.error();
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ(util::dump_compact(email::record_json((*accounts)[0])),
            R"({"address":"Work@Example.com","services":["calendar","gmail","drive"]})");
  EXPECT_EQ((*accounts)[1].address, "me@example.com");
  EXPECT_EQ(gog.calls(), (std::vector<std::vector<std::string>>{{"-j", "auth", "list"}}));

  // A value of the wrong type counts as an empty list, while a failing client stays an error.
  gog.answer("accounts", {{"accounts", "not a list"}});
  EXPECT_TRUE(email::list_accounts()->empty());
  gog.fail("accounts", 1, "not logged in\n");
  EXPECT_EQ(email::list_accounts().error(), "gog exited with exit status: 1: not logged in");
}

// A peak figure of this process's /proc/self/status ("VmRSS", "VmHWM") in bytes.
size_t memory_figure(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    size_t kib = 0;
    // The number is read only after the name matches. /proc gives it in kB, hence the factor 1024.
    if (key == name + ":" && status >> kib) return kib * 1024;
    // Skips the rest of a line with another name, so the next read starts at a name again.
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  ADD_FAILURE() << "no " << name << " in /proc/self/status";
  return 0;
}

// 60 MiB of empty objects would take some 30 times that once parsed: the answer is refused before
// a value is built, so this process grows by a few times the answer, not by gigabytes; an answer
// of the same size made of real text is parsed.
TEST_F(GogRunner, an_answer_is_parsed_only_while_its_value_stays_in_proportion_to_its_size) {
  // Stays below the 64 MiB output limit, so the refusal comes from the parsing step and not from
  // the runner.
  const size_t size = size_t{60} << 20;
  std::string objects = "{\"accounts\":[";
  while (objects.size() + 3 + 2 <= size) objects += "{},";
  // At three bytes each, "{}," repeats about 21 million times, each a value of its own once
  // parsed.
  objects += "{}]}";
  {
    FakeGog gog(home.path() / "objects");
    gog.fixture("accounts.json", objects);
    // Taken after the text was built, so its 60 MiB are already counted and only the growth caused
    // by the run is measured.
    const size_t resident = memory_figure("VmRSS");
    auto run = list_call();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "gog returned JSON of " + std::to_string(objects.size()) +
                               " bytes that would take more than 10 times its size in memory");
    // VmHWM is the peak, so memory that was taken and given back before this line would still
    // count.
    EXPECT_LT(memory_figure("VmHWM"), resident + 10 * objects.size());
  }
  FakeGog gog(home.path() / "text");
  // The brackets, the key and the quotes take 17 characters, so the answer comes to three bytes
  // under `size`: as large as the refused one, but a single string.
  gog.fixture("accounts.json", "{\"accounts\":[\"" + std::string(size - 20, 'a') + "\"]}");
  EXPECT_TRUE(list_call());
}

}  // namespace
