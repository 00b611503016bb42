// Fake outside programs for tests: small shell scripts put first on PATH that record their
// arguments, one per line, in a file.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class FakePrograms {
 public:
  // Creates the folder and puts it first on PATH (or makes it the whole PATH) until it is
  // destroyed, when PATH is what it was again: later tests of the process start real programs.
  explicit FakePrograms(const std::filesystem::path& folder, bool only_these = false);
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // A program `name` that appends its arguments to `name`.args in the folder and exits 0.
  void add_recorder(const std::string& name);
  // The arguments of the program's first run; empty when it did not run within the timeout.
  std::vector<std::string> wait_for_args(
      const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::filesystem::path folder_;
  std::optional<std::string> old_path_;
};

}  // namespace testing_support
