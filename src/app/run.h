// The executable's entry: chooses the mode from the argument list.
#pragma once

namespace app {

// Any argument exactly "--native-messaging" (the program path included) runs the native messaging
// host and answers 0 once it ends; otherwise the desktop application would start. Returns the
// process's exit status.
int run(int argc, char** argv);

}  // namespace app
