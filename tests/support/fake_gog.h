// The fake Gmail client (tests/fakes/fake_gog) set up for one test: ZOMET_GOG_BIN names it and
// FAKE_GOG_DIR its folder of fixtures and recorded calls.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.h"

namespace testing_support {

// The fake's path in the source tree.
std::filesystem::path fake_gog_path();

class FakeGog {
 public:
  explicit FakeGog(const std::filesystem::path& folder);
  // Ends the helpers that background fixtures left running.
  ~FakeGog();
  FakeGog(const FakeGog&) = delete;
  FakeGog& operator=(const FakeGog&) = delete;

  // Answers calls named `name` ("search", "thread-T1", "message-M1", "accounts", "send", "draft")
  // with `value` (and exit status 0); with an account, only the calls made with "-a" and that
  // account.
  void answer(const std::string& name, const util::Json& value, const std::string& account = "");
  // Writes one fixture file as it stands: `file` is the name with its ending ("search.err").
  void fixture(const std::string& file, std::string_view bytes, const std::string& account = "");
  // Makes calls named `name` leave a helper in the background that holds both outputs open for
  // `seconds` after the client has ended.
  void leave_helper(const std::string& name, int seconds, const std::string& account = "");
  // Makes calls named `name` write to standard output without end.
  void write_without_end(const std::string& name);
  // Makes calls named `name` exit with `status` after writing `error_output`.
  void fail(const std::string& name, int status, std::string_view error_output,
            const std::string& account = "");

  // The arguments of every call so far, in call order.
  std::vector<std::vector<std::string>> calls() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Looks for the moment a call named `name` leaves its helper (see leave_helper) running: the
// fake's last steps begin then. A test times from there what must not wait for the helper's
// outputs, however long the fake took to start.
class HelperLeft {
 public:
  HelperLeft(const FakeGog& gog, const std::string& name);
  HelperLeft(const HelperLeft&) = delete;
  HelperLeft& operator=(const HelperLeft&) = delete;

  // Stops looking; when the helper was first seen, nothing when it never was.
  std::optional<std::chrono::steady_clock::time_point> at();

 private:
  std::filesystem::path pid_file_;
  std::atomic<bool> seen_{false};
  std::atomic<std::chrono::steady_clock::rep> seen_at_{0};
  std::jthread looking_;
};

}  // namespace testing_support
