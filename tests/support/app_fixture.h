// The application set up on the headless shell over a fresh Zomet folder (HOME points into it
// too, so browser folders and the desktop are the test's own).
#pragma once

#include <gtest/gtest.h>

#include "app/application.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lifecycle.h"
#include "app/state.h"
#include "platform/headless_shell.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace testing_support {

class AppFixture : public testing::Test {
 protected:
  AppFixture() : dispatcher(app::command_table()) {
    std::filesystem::create_directories(home.path() / "user");
    setenv("HOME", (home.path() / "user").c_str(), 1);
  }
  // Sets the application up with `options`, and waits until the file watcher has handled the
  // declare requests left before start, so a test's own files meet a watcher that is armed.
  void SetUp() override {
    auto ready = app::setup(application, options);
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_TRUE(log.wait_for("declare requests left from before start handled"));
  }

  // The command's answer: {"ok": bool, "json": text}; nothing for an unknown name.
  std::optional<app::CommandAnswer> call(const std::string& name, const util::Json& args = {}) {
    return dispatcher.dispatch(application, name, args.is_null() ? util::Json::object() : args);
  }
  // The value of a command that must succeed.
  util::Json value(const std::string& name, const util::Json& args = {}) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer && answer->ok) << name << ": " << (answer ? answer->json : "unknown");
    return answer ? util::Json::parse(answer->json) : util::Json();
  }
  // The error text of a command that must fail.
  std::string error(const std::string& name, const util::Json& args = {}) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer && !answer->ok) << name << ": " << (answer ? answer->json : "unknown");
    return answer ? util::Json::parse(answer->json).get<std::string>() : "";
  }

  TempHome home;
  LogCapture log;
  // The background timings; a fixture changes them in its constructor.
  app::SetupOptions options;
  platform::HeadlessShell shell;
  app::Application application{shell};
  app::Dispatcher dispatcher;
};

}  // namespace testing_support
