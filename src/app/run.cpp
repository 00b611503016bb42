#include "app/run.h"

#include <cstdio>
#include <string_view>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "bridge/host.h"

namespace app {

int run(int argc, char** argv, const ShellFactory& make_shell) {
  std::vector<std::string> args(argv, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--native-messaging") {
      native_messaging::run_host();
      return 0;
    }
  }
  auto shell = make_shell(args);
  if (!shell) {
    std::fprintf(stderr, "Building the application failed: %s\n", shell.error().c_str());
    return 1;
  }
  return run_application(**shell, args, command_table());
}

}  // namespace app
