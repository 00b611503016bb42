// The test binary's entry. Started with "--native-messaging" it is the host itself, exactly as the
// application's entry runs it: the launcher that registration writes points at the running
// executable, so a browser started by a test reaches the host through this binary.
#include <gtest/gtest.h>

#include "app/run.h"
#include "support/log_capture.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::string_view(argv[i]) == "--native-messaging")
      return app::run(argc, argv, [](const std::vector<std::string>&) {
        return util::Result<std::unique_ptr<platform::Shell>>(util::fail("no desktop shell here"));
      });
  testing_support::install_log_captures();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
