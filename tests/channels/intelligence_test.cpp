/*
 * Runs the one-shot actions draft, match_person and triage, and run_action beneath a chosen
 * deadline, against a fake program installed in a temporary home folder. The cases follow a run
 * from finding the program, through starting it and passing the input, to judging its exit and
 * output and stopping it when it is too slow or writes too much. Environment variables set for the
 * length of a scope steer the fake, so they have to be in place before the run starts. Failures
 * come back as error texts, which the tests compare.
 */
#include "channels/intelligence.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "support/fake_intelligence.h"
#include "support/temp_home.h"

namespace intelligence {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

DraftInput draft_input() {
  DraftInput input;
  // Filled by position: platform, id, name, the direct-message flag, then four optional fields
  // left absent, which therefore do not appear in the logged input.
  input.conversation = {"slack",      "c1",         "Ann",        true,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return input;
}

// The members depend on their order: the log path is built from the home folder and the variable
// from the path. They are destroyed in reverse, so the variable is restored while the folder still
// exists.
class OneShot : public testing::Test {
 protected:
  testing_support::TempHome home;
  fs::path log = home.path() / "one-shot.log";
  ScopedEnv log_env{"FAKE_INTELLIGENCE_LOG", log.string()};
};

TEST_F(OneShot, without_a_program_nothing_is_available_and_runs_name_the_bin_folder) {
  EXPECT_FALSE(is_available());
  EXPECT_EQ(binary_path(), home.path() / "bin" / "zomet-intelligence");
  auto draft_run = draft(draft_input());
  ASSERT_FALSE(draft_run);
  // rfind with position 0 gives 0 only if the error starts with this text; whatever follows the
  // full stop is left open.
  EXPECT_EQ(
      draft_run.error().rfind("zomet-intelligence binary not found at " +
                                  (home.path() / "bin" / "zomet-intelligence").string() + ". ",
                              0),
      0u)
      << draft_run.error();
  EXPECT_EQ(match_person({{"Ann", {}, {}, {}}, {}}).error(), draft_run.error());
}

TEST_F(OneShot, a_folder_in_its_place_counts_as_found_and_fails_to_start) {
  // Being found means only that something exists at the path. Executing a folder fails with
  // EACCES, which is where "Permission denied" comes from.
  fs::create_directories(home.path() / "bin" / "zomet-intelligence");
  EXPECT_TRUE(is_available());
  EXPECT_EQ(triage({}).error(), "Failed to run zomet-intelligence: Permission denied");
}

TEST_F(OneShot, a_file_where_only_development_builds_look_is_never_run) {
#ifndef ZOMET_INTELLIGENCE_DEV_DIR
  // A runnable program is really present in the project tree here, so the checks below would fail
  // if an ordinary build looked there. With the development folder defined the body is empty.
  fs::path planted = fs::path(ZOMET_PROJECT_DIR) / "packages" / "intelligence";
  bool existed = fs::exists(planted);
  fs::create_directories(planted);
  fs::copy_file(testing_support::fake_intelligence_path(), planted / "zomet-intelligence",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(binary_path(), home.path() / "bin" / "zomet-intelligence");
  EXPECT_FALSE(is_available());
  fs::remove(planted / "zomet-intelligence");
  if (!existed) fs::remove_all(fs::path(ZOMET_PROJECT_DIR) / "packages");
#endif
}

TEST_F(OneShot, the_input_goes_in_declared_order_and_the_output_is_read_as_the_record) {
  testing_support::install_fake_intelligence(home.path());
  EXPECT_TRUE(is_available());
  auto output = draft(draft_input());
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->reply, "Hello Ann");
  // The fake logs the input it read, so this compares what arrived at the program, not just what
  // was meant to be sent.
  EXPECT_EQ(testing_support::wait_for_log_lines(log, 1),
            std::vector<std::string>{to_input_text(draft_input())});

  auto match = match_person({{"Ann", {}, {}, {}}, {{7, "Ann Lee", {}, {}, {}}}});
  ASSERT_TRUE(match) << match.error();
  EXPECT_EQ(match->candidate_id, 7);
}

TEST_F(OneShot, outputs_and_exits_are_judged_in_order) {
  testing_support::install_fake_intelligence(home.path());
  const std::string full = R"("conversationId":"c","platform":"p","reply":"r")";
  struct Case {
    std::string output;
    std::string exit;
    std::string error;  // empty: the record is read
  };
  // The order shows where two rules meet: exit status 3 wins over an error in the output, and an
  // error text wins over an otherwise complete record. An error of null or 5 is no text, so it is
  // skipped like an unlisted key and the record is read.
  const std::vector<Case> cases = {
      {"{\"error\":\"model missing\"," + full + "}", "0", "model missing"},
      {"{\"error\":null," + full + "}", "0", ""},
      {"{\"error\":\"ignored\"}", "3", "zomet-intelligence exited with exit status: 3: boom"},
      {"", "0", "Failed to parse draft output: parse error at line 1, column 1"},
      {"{" + full + "}\n{}", "0", "Failed to parse draft output: parse error at line 2, column 1"},
      {"[\"c\",\"p\",\"r\"]", "0", ""},
      {"{\"error\":5," + full + "}", "0", ""},
  };
  for (const Case& c : cases) {
    // The variables last for one pass of the loop, so no case inherits the settings of the one
    // before.
    ScopedEnv output("FAKE_INTELLIGENCE_OUTPUT", c.output);
    ScopedEnv exit("FAKE_INTELLIGENCE_EXIT", c.exit);
    ScopedEnv err("FAKE_INTELLIGENCE_STDERR", "boom");
    auto run = draft(draft_input());
    if (c.error.empty()) {
      ASSERT_TRUE(run) << c.output << ": " << run.error();
      EXPECT_EQ(run->reply, "r");
    } else {
      ASSERT_FALSE(run) << c.output;
      EXPECT_EQ(run.error().substr(0, c.error.size()), c.error) << run.error();
    }
  }
}

TEST_F(OneShot, a_large_input_to_a_program_that_answers_first_does_not_deadlock) {
  testing_support::install_fake_intelligence(home.path());
  ScopedEnv first("FAKE_INTELLIGENCE_ANSWER_FIRST", "1");
  ScopedEnv output("FAKE_INTELLIGENCE_OUTPUT",
                   R"({"conversationId":"c","platform":"p","reply":"r"})");
  DraftInput input = draft_input();
  // 1 << 20 is 1,048,576 bytes, far beyond the 64 KiB a Linux pipe holds by default, so the input
  // cannot be handed over in a single write that returns at once.
  input.context = std::string(1 << 20, 'x');
  auto run = draft(input);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->reply, "r");
}

TEST_F(OneShot, past_its_deadline_the_run_is_killed_with_a_clear_text) {
  testing_support::install_fake_intelligence(home.path());
  ScopedEnv delay("FAKE_INTELLIGENCE_DELAY", "30");
  auto started = std::chrono::steady_clock::now();
  auto run = run_action("draft", "{}", 300ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "zomet-intelligence timed out after 0.3s");
  // The bound is far above the 300 ms deadline so that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(OneShot, a_program_that_writes_past_the_bound_is_stopped_with_a_clear_text) {
  const fs::path program = testing_support::install_fake_intelligence(home.path());
  fs::remove(program);
  // One byte more than the bound is enough to trip it. The exec makes head take the place of the
  // shell, so the process that was started is the one writing.
  std::ofstream(program) << "#!/bin/sh\nexec head -c " << platform::kMaxProgramOutput + 1
                         << " /dev/zero\n";
  // A file made by ofstream has no execute permission, so without this the run would fail to start
  // instead of reaching the bound.
  fs::permissions(program, fs::perms::owner_all);
  auto run = run_action("draft", "{}", 60s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "zomet-intelligence wrote more than 64 MiB of output and was stopped");
}

}  // namespace
}  // namespace intelligence
