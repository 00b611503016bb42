/*
 * Fills in the application's fixed identity and window settings on a separate thread with its own
 * stack size and hands the result to the caller. Both ways of failing end the process here, so a
 * caller that gets a value back has no error to check.
 */
#include "app/config.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "platform/thread_stack.h"

namespace app {

namespace {
constexpr size_t kContextStack = 8 * 1024 * 1024;

AppConfig compiled_config() {
  return AppConfig{
      .product_name = "zomet-desktop",
      .version = "0.1.0",
      .identifier = "com.kestrelmoor.zomet",
      .url_scheme = "zomet",
      .window = {.label = "main",
                 .title = "Zomet",
                 .width = 1200,
                 .height = 840,
                 .min_width = 900,
                 .min_height = 620,
                 .centered = true,
                 // The Zomet folder's own: named at start, once the folder is known.
                 .web_data_dir = {}},
  };
}

}  // namespace

// The lambda writes straight into this frame's `config`, which works only because the call waits
// for the thread before returning.
AppConfig build_config_or_stop() {
  AppConfig config;
  std::optional<std::string> failure;
  util::Status ran;
  try {
    ran = platform::run_on_thread_with_stack(kContextStack,
                                             [&config] { config = compiled_config(); });
  } catch (const std::exception& e) {
    // Copied into a string because the exception is gone once its handler ends.
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Tested before `failure`, so at most one message is printed.
  if (!ran) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  if (failure) {
    std::fprintf(stderr, "The application's configuration failed during creation: %s\n",
                 failure->c_str());
    std::exit(101);
  }
  return config;
}

}  // namespace app
