// The fake intelligence program of tests/fakes: where it is, and what it was sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.h"

namespace testing_support {

// The fake program's script.
std::filesystem::path fake_intelligence_path();

// Puts the fake program where the application looks last, the Zomet folder's "bin", as
// "zomet-intelligence", and answers its path.
std::filesystem::path install_fake_intelligence(const std::filesystem::path& zomet_home);

// Sets an environment variable for the life of the object (the fake reads its steering there).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

// The lines the fake recorded in its log file (requests in "serve" mode, the input of a one-shot
// run), waiting up to `timeout` until there are at least `count`.
std::vector<std::string> wait_for_log_lines(
    const std::filesystem::path& log, size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testing_support
