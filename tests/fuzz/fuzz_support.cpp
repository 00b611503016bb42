#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "platform/headless_shell.h"

namespace fuzzing {
namespace {

namespace fs = std::filesystem;

// The headless shell without its records: millions of runs would otherwise keep every event
// and window request in memory.
class ForgetfulShell : public platform::HeadlessShell {
 public:
  util::Status emit(std::string_view, const util::Json&) override { return {}; }
  util::Status show_window() override { return {}; }
  util::Status unminimize_window() override { return {}; }
  util::Status focus_window() override { return {}; }
};

struct SetUpApplication {
  ForgetfulShell shell;
  app::Application application{shell};
  app::Dispatcher dispatcher{app::command_table()};

  SetUpApplication() {
    use_temporary_home();
    if (auto ready = app::setup(application); !ready) {
      std::fprintf(stderr, "fuzz: setup failed: %s\n", ready.error().c_str());
      std::abort();
    }
  }
};

SetUpApplication& set_up() {
  // Never destroyed: background threads of the application may still run at exit.
  static auto* instance = new SetUpApplication();
  return *instance;
}

fs::path& home_folder() {
  static fs::path folder;
  return folder;
}

}  // namespace

void use_temporary_home() {
  if (!home_folder().empty()) return;
  // In memory where the machine has such a folder: every run writes and syncs files and the
  // store, and a disk would make that most of the time a run takes.
  std::error_code error;
  fs::path parent =
      fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (parent / "zomet-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  home_folder() = pattern;
  fs::create_directories(home_folder() / "user");
  ::setenv("ZOMET_HOME", pattern.c_str(), 1);
  ::setenv("HOME", (home_folder() / "user").c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(home_folder(), ignored);
  });
}

app::Application& application() {
  return set_up().application;
}
const app::Dispatcher& dispatcher() {
  return set_up().dispatcher;
}

}  // namespace fuzzing
