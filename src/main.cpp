// Mode choice only.
#include "app/run.h"
#include "platform/window_module.h"

int main(int argc, char** argv) {
  return app::run(argc, argv, [](const std::vector<std::string>& args) {
    // The window module is loaded only when app::run calls this.
    return platform::load_window_shell(args);
  });
}
