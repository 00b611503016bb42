#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_extension.h"

namespace platform {
namespace {

TEST(ChildProcess, a_missing_program_is_the_system_error) {
  auto child = ChildProcess::spawn({"zomet-no-such-program-anywhere"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
  EXPECT_EQ(start_detached({"zomet-no-such-program-anywhere"}).error(), "No such file or directory");
}

TEST(ChildProcess, output_and_errors_drain_together_with_the_given_environment) {
  SpawnOptions options;
  options.pipe_stdout = true;
  options.merge_stderr = true;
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(::kill((*child)->pid(), 0), 0) << "the child is reaped";
}

TEST(ChildProcess, children_get_the_default_sigpipe_back) {
  ignore_sigpipe();
  SpawnOptions options;
  options.pipe_stdout = true;
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "sleep 0.2; echo one; echo two"}, options);
  ASSERT_TRUE(child);
  (*child)->close_stdout();
  // Killed by SIGPIPE (13) rather than failing its write.
  EXPECT_EQ((*child)->wait(std::chrono::seconds(10)).value(), 128 + 13);
}

TEST(RunProgram, keeps_both_outputs_apart_and_says_how_the_program_ended) {
  auto run = run_program({"/bin/sh", "-c", "cat; echo oops >&2; exit 2"}, "in", std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "in");
  EXPECT_EQ(run->err, "oops\n");
  EXPECT_FALSE(run->status.success());
  EXPECT_EQ(run->status.text(), "exit status: 2");

  auto killed = run_program({"/bin/sh", "-c", "kill -9 $$"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->status.text(), "signal: 9 (SIGKILL)");
}

TEST(RunProgram, large_input_and_outputs_never_deadlock) {
  // The program writes a mebibyte to each output before it reads any of its input.
  const std::string input(1 << 20, 'x');
  auto run = run_program({"/bin/sh", "-c",
                          "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; wc -c"},
                         input, std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out.size(), (1u << 20) + 8);
  EXPECT_EQ(run->out.substr(1 << 20), "1048576\n");
  EXPECT_EQ(run->err.size(), 1u << 20);
  EXPECT_TRUE(run->status.success());

  // A program that never reads its input still ends normally.
  auto deaf = run_program({"/bin/sh", "-c", "exec 0<&-; echo done"}, input, std::chrono::seconds(10));
  ASSERT_TRUE(deaf) << deaf.error();
  EXPECT_EQ(deaf->out, "done\n");
}

TEST(RunProgram, past_the_deadline_the_program_is_killed_and_reaped) {
  auto started = std::chrono::steady_clock::now();
  auto run = run_program({"/bin/sh", "-c", "echo $$; exec sleep 30"}, "", std::chrono::milliseconds(300));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(run_program({"zomet-no-such-program-anywhere"}, "", std::chrono::seconds(1)).error(),
            "No such file or directory");
}

}  // namespace
}  // namespace platform
