/*
 * Steers the fake Gmail client through files in one folder and learns from the same folder what it
 * was asked. The environment variables set by the constructor lead a started client there, so a
 * FakeGog must exist before the client runs. Answers and failures are fixture files written ahead,
 * and a helper's process id file serves both to time its start and to end it.
 */
#include "support/fake_gog.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace fs = std::filesystem;

// The thread starts last, once the other members it uses are ready; being declared last, it is
// also stopped and joined before they go.
HelperLeft::HelperLeft(const FakeGog& gog, const std::string& name)
    : pid_file_(gog.folder() / (name + ".background-pid")), looking_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (fs::exists(pid_file_)) {
            seen_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
            seen_ = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

std::optional<std::chrono::steady_clock::time_point> HelperLeft::at() {
  looking_.request_stop();
  // After the join nothing writes the two members any more; a second call skips it, as the thread
  // is joined already.
  if (looking_.joinable()) looking_.join();
  // Seen only now: a later moment than the real one, which can only shorten what is timed.
  if (!seen_ && fs::exists(pid_file_)) return std::chrono::steady_clock::now();
  if (!seen_) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(seen_at_.load()));
}

fs::path fake_gog_path() {
  return fs::path(ZOMET_PROJECT_DIR) / "tests" / "fakes" / "fake_gog";
}

FakeGog::FakeGog(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_);
  setenv("ZOMET_GOG_BIN", fake_gog_path().c_str(), 1);
  setenv("FAKE_GOG_DIR", folder_.c_str(), 1);
}

FakeGog::~FakeGog() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->path().string().ends_with(".background-pid")) continue;
    std::ifstream in(it->path());
    // Zero and negative numbers would signal process groups, so only a positive id is used.
    if (pid_t pid = 0; in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
}

void FakeGog::leave_helper(const std::string& name, int seconds, const std::string& account) {
  fixture(name + ".background", std::to_string(seconds), account);
}

void FakeGog::write_without_end(const std::string& name) {
  fixture(name + ".endless", "");
}

void FakeGog::fixture(const std::string& file, std::string_view bytes, const std::string& account) {
  fs::path folder = account.empty() ? folder_ : folder_ / account;
  fs::create_directories(folder);
  std::ofstream out(folder / file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + file);
}

void FakeGog::answer(const std::string& name, const util::Json& value, const std::string& account) {
  fs::path folder = account.empty() ? folder_ : folder_ / account;
  // An earlier fail() for this name would otherwise leave its files in place beside the new
  // answer.
  for (const char* ending : {".err", ".status", ".sleep"}) fs::remove(folder / (name + ending));
  fixture(name + ".json", util::dump_compact(value), account);
}

void FakeGog::fail(const std::string& name, int status, std::string_view error_output,
                   const std::string& account) {
  fixture(name + ".err", error_output, account);
  fixture(name + ".status", std::to_string(status), account);
}

std::vector<std::vector<std::string>> FakeGog::calls() const {
  std::vector<std::vector<std::string>> calls;
  for (int n = 1;; ++n) {
    std::ifstream in(folder_ / ("call-" + std::to_string(n)), std::ios::binary);
    if (!in) return calls;
    std::vector<std::string> args;
    // Arguments end in a zero byte, so empty ones and ones with line breaks come back intact.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    calls.push_back(std::move(args));
  }
}

}  // namespace testing_support
