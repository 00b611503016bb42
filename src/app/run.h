// The executable's entry: chooses the mode from the argument list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace app {

// Makes the desktop shell for the process's argument list, or the reason it cannot be made.
using ShellFactory = std::function<util::Result<std::unique_ptr<platform::Shell>>(
    const std::vector<std::string>& args)>;

// Whether the argument list asks for the native messaging host: any argument exactly
// "--native-messaging", the program path included.
bool is_host_mode(const std::vector<std::string>& args);

// Any argument exactly "--native-messaging" (the program path included) runs the native messaging
// host and answers 0 once it ends; otherwise the desktop application is built on the shell that
// `make_shell` makes and runs until it exits. Returns the process's exit status.
int run(int argc, char** argv, const ShellFactory& make_shell);

}  // namespace app
