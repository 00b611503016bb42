#include "app/run.h"

#include <cstdio>
#include <string_view>

#include "bridge/host.h"

namespace app {

int run(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--native-messaging") {
      native_messaging::run_host();
      return 0;
    }
  }
  std::fputs("zomet: the desktop application is not built yet\n", stderr);
  return 1;
}

}  // namespace app
