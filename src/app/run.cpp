/*
 * Splits the process into its two modes before anything of the desktop is built: a native
 * messaging host runs without a shell, while the desktop application gets its shell and command
 * table here.
 */
#include "app/run.h"

#include <cstdio>
#include <string_view>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "bridge/host.h"
#include "util/files.h"

namespace app {

bool is_host_mode(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg == "--native-messaging") return true;
  return false;
}

int run(int argc, char** argv, const ShellFactory& make_shell) {
  std::vector<std::string> args(argv, argv + argc);
  if (is_host_mode(args)) {
    // A host serves no folder that another user could have written or can write.
    if (auto private_folder = util::files::make_zomet_folder_private(); !private_folder) {
      // Errors go to stderr because a browser reads a native messaging host's stdout as protocol
      // messages.
      std::fprintf(stderr, "%s\n", private_folder.error().c_str());
      return 1;
    }
    native_messaging::run_host();
    return 0;
  }
  auto shell = make_shell(args);
  if (!shell) {
    std::fprintf(stderr, "Building the application failed: %s\n", shell.error().c_str());
    return 1;
  }
  return run_application(**shell, args, command_table());
}

}  // namespace app
