/*
 * Runs real programs, mostly short /bin/sh scripts, through three ways of starting one.
 * ChildProcess::spawn hands the caller pipes and a wait with a deadline, run_program feeds the
 * input and collects both outputs within a time and size limit, and start_detached leaves the
 * program on its own. Failures come back as text in the result. What is left of a process
 * afterwards is asked of the system itself, with kill, waitpid and /proc.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_extension.h"

namespace platform {
namespace {

TEST(ChildProcess, a_missing_program_is_the_system_error) {
  // A program that cannot be started has to fail the spawn itself, with the system's text, rather
  // than yield a child that ends at once.
  auto child = ChildProcess::spawn({"zomet-no-such-program-anywhere"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
  EXPECT_EQ(start_detached({"zomet-no-such-program-anywhere"}).error(),
            "No such file or directory");
}

TEST(ChildProcess, output_and_errors_drain_together_with_the_given_environment) {
  SpawnOptions options;
  options.pipe_stdout = true;
  // Both streams share one pipe, so the text arrives in the order the shell wrote it: the echoed
  // value first, then "oops".
  options.merge_stderr = true;
  // The spaces and quotes show that the value reaches the child as it stands, without being split
  // or unquoted on the way.
  options.environment = {{"ZOMET_TEST_VALUE", "a b 'c'"}};
  auto child = ChildProcess::spawn(
      {"/bin/sh", "-c", "echo \"$ZOMET_TEST_VALUE\"; echo oops >&2; exit 3"}, options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(testing_support::read_to_end((*child)->stdout_fd()), "a b 'c'\noops\n");
  EXPECT_EQ((*child)->wait(std::chrono::seconds(10)).value(), 3);
}

TEST(ChildProcess, standard_input_reaches_the_child_until_closed) {
  SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto child = ChildProcess::spawn({"/bin/cat"}, options);
  ASSERT_TRUE(child);
  ASSERT_EQ(::write((*child)->stdin_fd(), "ping", 4), 4);
  (*child)->close_stdin();
  // cat ends its output only after its input has ended, so without the close_stdin above this read
  // would never finish.
  EXPECT_EQ(testing_support::read_to_end((*child)->stdout_fd()), "ping");
  EXPECT_EQ((*child)->wait(std::chrono::seconds(10)).value(), 0);
}

TEST(ChildProcess, a_wait_past_its_deadline_kills_the_child) {
  auto child = ChildProcess::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  auto started = std::chrono::steady_clock::now();
  auto status = (*child)->wait(std::chrono::milliseconds(100));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "timed out");
  // Far below the 30 seconds of the sleep, so a wait that sat the program out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that was not
  // waited for would still exist as a zombie, so a failure here shows that it was reaped too.
  EXPECT_NE(::kill((*child)->pid(), 0), 0) << "the child is reaped";
}

TEST(ChildProcess, children_get_the_default_sigpipe_back) {
  // An ignored signal stays ignored across exec, so the spawn has to put the default back for the
  // child. Otherwise the shell would see a failed write and end with an ordinary exit status
  // instead of 141.
  ignore_sigpipe();
  SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  // It writes only once its input ends, which comes after its output has lost its reader.
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "read line; echo one; echo two"}, options);
  ASSERT_TRUE(child);
  (*child)->close_stdout();
  (*child)->close_stdin();
  // Killed by SIGPIPE (13) rather than failing its write.
  EXPECT_EQ((*child)->wait(std::chrono::seconds(10)).value(), 128 + 13);
}

TEST(RunProgram, keeps_both_outputs_apart_and_says_how_the_program_ended) {
  auto run =
      run_program({"/bin/sh", "-c", "cat; echo oops >&2; exit 2"}, "in", std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error();
  // cat returns the input, and it ends only because run_program closes the program's standard
  // input after the last byte.
  EXPECT_EQ(run->out, "in");
  EXPECT_EQ(run->err, "oops\n");
  EXPECT_FALSE(run->status.success());
  EXPECT_EQ(run->status.text(), "exit status: 2");

  // The shell kills itself, $$ being its own pid. A death by signal still counts as an answered
  // run: it shows in the status, not as an error.
  auto killed = run_program({"/bin/sh", "-c", "kill -9 $$"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->status.text(), "signal: 9 (SIGKILL)");
}

TEST(RunProgram, large_input_and_outputs_never_deadlock) {
  // The program writes a mebibyte to each output before it reads any of its input.
  const std::string input(1 << 20, 'x');
  // A pipe holds far less than a mebibyte, so a runner that wrote all the input first, or read one
  // output to its end before the other, would stall against this script.
  auto run = run_program(
      {"/bin/sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; wc -c"}, input,
      std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error();
  // The 8 extra bytes are the count wc prints: the seven digits of 1048576 and a line end. They
  // also prove that the whole input arrived.
  EXPECT_EQ(run->out.size(), (1u << 20) + 8);
  EXPECT_EQ(run->out.substr(1 << 20), "1048576\n");
  EXPECT_EQ(run->err.size(), 1u << 20);
  EXPECT_TRUE(run->status.success());

  // A program that never reads its input still ends normally.
  auto deaf =
      run_program({"/bin/sh", "-c", "exec 0<&-; echo done"}, input, std::chrono::seconds(10));
  // The script closes its standard input, so the mebibyte cannot be delivered. That failed write
  // must not become the error of the run.
  ASSERT_TRUE(deaf) << deaf.error();
  EXPECT_EQ(deaf->out, "done\n");
}

TEST(RunProgram, past_the_deadline_the_program_is_killed_and_reaped) {
  auto started = std::chrono::steady_clock::now();
  auto run =
      run_program({"/bin/sh", "-c", "echo $$; exec sleep 30"}, "", std::chrono::milliseconds(300));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(run_program({"zomet-no-such-program-anywhere"}, "", std::chrono::seconds(1)).error(),
            "No such file or directory");
}

// The run ends with the program, never with its pipes: a helper it leaves holding them open
// delays nothing, a program still running at the deadline is killed and reaped, and no pipe
// can stall either side. What a run keeps is bounded: up to the limit across both outputs is
// answered, and a byte past it ends the run with the program killed and reaped.
TEST(RunProgram, outcomes_by_how_the_program_ends) {
  using namespace std::chrono_literals;
  testing_support::TempHome folder;
  const std::string pids = folder.path().string();
  const std::string mebibyte(1 << 20, 'x');
  // The limit counts both outputs together: one case splits it into two halves and is answered,
  // another sends one byte more to a single output and is stopped.
  const std::string half = std::to_string(kMaxProgramOutput / 2);
  const std::string past = std::to_string(kMaxProgramOutput + 1);
  struct Case {
    const char* what;
    std::string script;
    std::string_view input;
    std::chrono::milliseconds deadline;
    std::string_view error;  // empty: the run is answered
    std::string out;         // for a finished run; "<size>" compares only the length
    std::string err;
    std::string status;
    std::chrono::milliseconds at_most;  // from the start to the answer
  };
  // Scripts that are to be killed first write their pid to $PIDS/self, and exec then keeps that
  // pid for the long-running program. The first case allows 2.5 seconds, far less than the 30 its
  // helper holds the pipes.
  const Case cases[] = {
      {"a helper left in the background holds both outputs",
       "sleep 30 & echo $! > \"$PIDS/helper\"; echo '{\"ok\":true}'; echo note >&2", "", 20s, "",
       "{\"ok\":true}\n", "note\n", "exit status: 0", 2500ms},
      {"prints, then sleeps past the deadline",
       "echo $$ > \"$PIDS/self\"; echo partial; exec sleep 30", "", 500ms, kTimedOut, "", "", "",
       5s},
      {"a mebibyte to each output, then exit",
       "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2", "", 20s, "", "<1048576>",
       "<1048576>", "exit status: 0", 20s},
      {"ends before reading its input", "exit 3", mebibyte, 20s, "", "", "", "exit status: 3", 20s},
      {"closes its outputs and runs on to its exit", "exec >&- 2>&-; sleep 0.2; exit 4", "", 20s,
       "", "", "", "exit status: 4", 20s},
      {"the output limit exactly, half on each output",
       "head -c " + half + " /dev/zero; head -c " + half + " /dev/zero >&2", "", 20s, "",
       "<" + half + ">", "<" + half + ">", "exit status: 0", 20s},
      {"one byte past the limit", "echo $$ > \"$PIDS/self\"; exec head -c " + past + " /dev/zero",
       "", 20s, kOutputPastLimit, "", "", "", 20s},
      {"standard error without end", "echo $$ > \"$PIDS/self\"; exec yes >&2", "", 20s,
       kOutputPastLimit, "", "", "", 20s},
  };
  // For "<1048576>", nine characters long, substr(1, 7) leaves "1048576", which is compared with
  // the size of the output.
  auto same = [](const std::string& got, const std::string& expected) {
    if (expected.starts_with('<'))
      return std::to_string(got.size()) == expected.substr(1, expected.size() - 2);
    return got == expected;
  };
  // Gives 0 when the file is absent or holds no number.
  auto pid_in = [&](const char* name) {
    pid_t pid = 0;
    std::ifstream(folder.path() / name) >> pid;
    return pid;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pids left by an earlier case would make the checks below look at the wrong process.
    std::filesystem::remove(folder.path() / "helper");
    std::filesystem::remove(folder.path() / "self");
    const auto started = std::chrono::steady_clock::now();
    auto run = run_program({"/bin/sh", "-c", c.script}, c.input, c.deadline, {{"PIDS", pids}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.at_most);
    // The helper outlives its run, so it is ended before an assertion can leave the test. Pid 0
    // has to be kept out, as kill would then signal this test's whole process group.
    if (pid_t helper = pid_in("helper"); helper > 0) ::kill(helper, SIGKILL);
    if (!c.error.empty()) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), c.error);
      ASSERT_GT(pid_in("self"), 0);
      // ESRCH means that no process has this pid, not even a zombie.
      EXPECT_EQ(::kill(pid_in("self"), 0), -1) << "killed and reaped";
      EXPECT_EQ(errno, ESRCH);
      continue;
    }
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(same(run->out, c.out)) << run->out.size() << " bytes: " << run->out.substr(0, 80);
    EXPECT_TRUE(same(run->err, c.err)) << run->err.size() << " bytes: " << run->err.substr(0, 80);
    EXPECT_EQ(run->status.text(), c.status);
  }
}

TEST(RunProgram, an_argument_holding_a_nul_starts_nothing) {
  testing_support::TempHome folder;
  const auto marker = folder.path() / "ran";
  // Cut at the NUL, the argument would be exactly the marker's path and touch would create it. The
  // missing marker therefore shows that the program was not run with a shortened argument.
  auto run =
      run_program({"/bin/sh", "-c", "touch \"$0\"", marker.string() + std::string("\0tail", 5)}, "",
                  std::chrono::seconds(10));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), kNulInArgument);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The length is given because the literal alone would end at its NUL.
  EXPECT_EQ(whole_argument(std::string("a\0b", 3), "subject").error(),
            "subject contains a NUL character");
  EXPECT_TRUE(whole_argument("a b\r\n", "subject"));
}

// A line of /proc/PID/status ("Threads", "PPid") as a number; -1 when there is none.
long status_value(const std::string& pid, const std::string& key) {
  // A line looks like "Threads:", a tab and a number. The key and colon are cut off, and stol
  // skips the tab.
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// A detached program is no child of this process and no thread of it waits for it, so it
// leaves neither a zombie nor a thread behind, however long it runs.
TEST(StartDetached, the_program_is_no_child_and_nothing_here_waits_for_it) {
  testing_support::TempHome folder;
  const std::filesystem::path pid_file = folder.path() / "pid";
  // Counted before the start, so that a thread left waiting for the program would show as a
  // difference.
  const long threads = status_value("self", "Threads");
  // The pid is written under another name and then moved into place, so once the file exists it
  // already holds the whole number.
  ASSERT_TRUE(
      start_detached({"/bin/sh", "-c", "echo $$ > \"$0.new\"; mv \"$0.new\" \"$0\"; exec sleep 30",
                      pid_file.string()}));
  ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(pid_file); }));
  std::string pid;
  std::ifstream(pid_file) >> pid;
  EXPECT_NE(status_value(pid, "PPid"), static_cast<long>(::getpid()));
  EXPECT_EQ(status_value("self", "Threads"), threads);
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  // With -1 this asks about every child, running or ended, so it also fails if an earlier test in
  // this process left one unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of this process is left";
  EXPECT_EQ(errno, ECHILD);

  // A script without the execute bit is found but cannot be run. Both failures have to reach the
  // caller although the program would be no child of it, and neither may leave a child behind.
  const std::filesystem::path plain = folder.path() / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  EXPECT_EQ(start_detached({"zomet-no-such-program-anywhere"}).error(),
            "No such file or directory");
  EXPECT_EQ(start_detached({plain.string()}).error(), "Permission denied");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace platform
