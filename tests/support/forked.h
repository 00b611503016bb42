// Runs a piece of a test in a forked child process, for what must not touch the test's own
// process: a capped address space, a filter on the kernel's calls.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

struct ForkedAnswer {
  std::string text;  // what `run` answered in the child
  int status = -1;   // the child's wait status
};

// Forks, runs `run` in the child, hands its text back and reaps the child.
ForkedAnswer in_forked_child(const std::function<std::string()>& run);

}  // namespace testing_support
