// A running zomet-test-shell, driven over HTTP the way the interface's browser tests drive it.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/json.h"

namespace testing_support {

class TestShellProcess {
 public:
  // Starts the test shell (`program`, a copy of it, say) with ZOMET_HOME and HOME as given (and
  // `args` after the program) and waits up to `timeout` for its "listening" line. Fails the test
  // (and answers nothing) when the shell ends first.
  static std::unique_ptr<TestShellProcess> start(
      const std::string& zomet_home, const std::string& home,
      const std::vector<std::string>& args = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20),
      const std::string& program = ZOMET_TEST_SHELL);
  ~TestShellProcess();

  // POST /invoke: the whole {"ok": ..., "value"|"error": ...} answer.
  util::Json invoke(const std::string& command, const util::Json& args = util::Json::object());
  // POST /invoke with `body` as it stands: the answer's JSON whatever the HTTP status, null when
  // there is none.
  util::Json invoke_text(const std::string& body);
  // GET /window.
  util::Json window();
  // A GET with the given token (empty: none); answers the HTTP status.
  int status_of(const std::string& path, const std::string& token);
  // The first server-sent event since start whose name is `event`, within `timeout`, as
  // {"event", "data"}; null when none came.
  util::Json next_event(const std::string& event, std::chrono::milliseconds timeout);

  // Closes its standard input and waits for its exit status.
  int stop();
  // Sends SIGTERM, as a session's end does; wait() then answers its exit status.
  void terminate();
  int wait(std::chrono::milliseconds timeout);
  // Ends it at once with SIGKILL, as a crash or a forced quit would, and reaps it.
  void kill();
  const std::string& token() const { return token_; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
};

// Starts the test shell once more for the same folders and answers its exit status: a running
// instance takes the launch, and the new one ends at once.
int run_second_launch(const std::string& zomet_home, const std::string& home,
                      const std::vector<std::string>& args = {});

}  // namespace testing_support
