#include "platform/gtk/main_loop.h"

#include <glib.h>

#include <exception>

#include "util/log.h"

namespace platform {

void post_to_main_loop(std::function<void()> task) {
  // An idle source attached to the default context is dispatched only by the context's owner;
  // sources of one priority run in the order they were attached. (Invoking on the context
  // instead would run the task at once on the posting thread while no loop owns the context.)
  auto* job = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          util::log::error("main_loop", "main-loop task failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace platform
