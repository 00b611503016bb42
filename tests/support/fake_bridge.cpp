/*
 * Installs a copy of the fake bridge script and reads back what it recorded, with files beside the
 * installed program as the channel between the two. The constructor writes the scenario, so it has
 * to run before the program is started; from then on each query reads the record file anew, and
 * the waits are polls of that same reading.
 */
#include "support/fake_bridge.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/files.h"

namespace testing_support {
namespace fs = std::filesystem;

FakeBridge::FakeBridge(const fs::path& path, const util::Json& scenario) : path_(path) {
  fs::create_directories(path_.parent_path());
  fs::copy_file(fs::path(ZOMET_PROJECT_DIR) / "tests" / "fakes" / "whatsapp_bridge.js", path_,
                fs::copy_options::overwrite_existing);
  if (::chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
  std::ofstream(path_.string() + ".scenario.json") << util::dump_compact(scenario);
}

fs::path FakeBridge::in_bin(const fs::path& zomet_home) {
  return zomet_home / "bin" / "zomet-whatsapp";
}

std::vector<util::Json> FakeBridge::records() const {
  std::vector<util::Json> out;
  std::ifstream file(path_.string() + ".record.jsonl");
  // A line that does not parse is left out, such as the last one when it is caught half written; a
  // later reading picks it up whole.
  for (std::string line; std::getline(file, line);)
    if (auto value = util::parse_json(line)) out.push_back(std::move(*value));
  return out;
}

std::vector<util::Json> FakeBridge::records(const std::string& event) const {
  std::vector<util::Json> out;
  for (util::Json& record : records())
    if (record.value("event", "") == event) out.push_back(std::move(record));
  return out;
}

std::vector<util::Json> FakeBridge::requests() const {
  std::vector<util::Json> out;
  for (util::Json& record : records("request")) out.push_back(std::move(record["request"]));
  return out;
}

bool FakeBridge::wait_until(const std::function<bool(const std::vector<util::Json>&)>& enough,
                            std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looks before checking the time, so a zero timeout still gets one look.
    if (enough(records())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool FakeBridge::wait_for(const std::string& event, size_t count,
                          std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<util::Json>& all) {
        size_t seen = 0;
        for (const util::Json& record : all) seen += record.value("event", "") == event;
        return seen >= count;
      },
      timeout);
}

bool process_running(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold a ")", so the last one counts: in "7 (a) b) Z 1" the
  // state letter stands two places after it.
  auto close = text.rfind(')');
  return close == std::string::npos || text.size() < close + 3 || text[close + 2] != 'Z';
}

}  // namespace testing_support
