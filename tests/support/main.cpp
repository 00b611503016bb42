// The test binary's entry. Started with "--native-messaging" it is the host itself, exactly as the
// application's entry runs it: the launcher that registration writes points at the running
// executable, so a browser started by a test reaches the host through this binary.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/run.h"
#include "support/log_capture.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::string_view(argv[i]) == "--native-messaging")
      return app::run(argc, argv, [](const std::vector<std::string>&) {
        return util::Result<std::unique_ptr<platform::Shell>>(util::fail("no desktop shell here"));
      });
  // Every test gives the programs it runs a home of its own; without XDG_CONFIG_HOME the browsers'
  // folders the application registers with follow it, not those of whoever runs the tests.
  unsetenv("XDG_CONFIG_HOME");
  testing_support::install_log_captures();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
