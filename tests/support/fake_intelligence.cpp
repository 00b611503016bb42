/*
 * Links the fake program into a test's home folder, sets environment variables and polls the log
 * file for what the program received.
 */
#include "support/fake_intelligence.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {
namespace fs = std::filesystem;

fs::path fake_intelligence_path() {
  return fs::path(ZOMET_PROJECT_DIR) / "tests" / "fakes" / "fake_intelligence.py";
}

fs::path install_fake_intelligence(const fs::path& zomet_home) {
  fs::path bin = zomet_home / "bin";
  fs::create_directories(bin);
  fs::path program = bin / "zomet-intelligence";
  // Creating a link fails when the name is taken; removing an earlier link leaves the script it
  // points to alone.
  fs::remove(program);
  fs::create_symlink(fake_intelligence_path(), program);
  return program;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  unsetenv(name_.c_str());
}

std::vector<std::string> wait_for_log_lines(const fs::path& log, size_t count,
                                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  while (true) {
    // Each round reads the file from the start, so the lines of the last one must go; a log not
    // yet created counts as empty.
    lines.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
