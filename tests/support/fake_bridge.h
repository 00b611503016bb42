// The fake WhatsApp bridge (tests/fakes/whatsapp_bridge.js) installed where the application
// looks for the bridge, with its scenario, and what it recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "util/json.h"

namespace testing_support {

class FakeBridge {
 public:
  // Installs a copy of the fake at `path` (for example the Zomet folder's "bin/zomet-whatsapp")
  // with `scenario` beside it.
  FakeBridge(const std::filesystem::path& path, const util::Json& scenario);

  // "<zomet_home>/bin/zomet-whatsapp".
  static std::filesystem::path in_bin(const std::filesystem::path& zomet_home);

  const std::filesystem::path& path() const { return path_; }
  // Every record so far, in order.
  std::vector<util::Json> records() const;
  // The records whose "event" is `event`.
  std::vector<util::Json> records(const std::string& event) const;
  // The requests received so far.
  std::vector<util::Json> requests() const;
  // Waits until `enough` holds for the records; false when it did not within `timeout`.
  bool wait_until(const std::function<bool(const std::vector<util::Json>&)>& enough,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits for `count` records of `event`.
  bool wait_for(const std::string& event, size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path path_;
};

// Whether a process with this id still exists (a zombie counts as gone).
bool process_running(int pid);

}  // namespace testing_support
