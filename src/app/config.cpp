#include "app/config.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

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

struct Job {
  AppConfig config;
  std::string failure;
};

void* build(void* argument) {
  auto* job = static_cast<Job*>(argument);
  try {
    job->config = compiled_config();
  } catch (const std::exception& e) {
    job->failure = e.what();
  }
  return nullptr;
}
}  // namespace

AppConfig build_config_or_stop() {
  Job job;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kContextStack) != 0 ||
      pthread_create(&thread, &attributes, build, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.failure.empty()) {
    std::fprintf(stderr, "The application's configuration failed during creation: %s\n",
                 job.failure.c_str());
    std::exit(101);
  }
  return job.config;
}

}  // namespace app
