#include "platform/gtk/main_loop.h"

#include <glib.h>

#include <exception>

#include "util/log.h"

// GLib hands an idle source from the posting thread to the loop's thread through its own atomics
// and futexes, which ThreadSanitizer does not see in a GLib built without it: under the tool the
// hand-off is announced as a release on the task before it is queued and an acquire where it
// runs, so what the posting thread wrote before posting counts as seen by the task.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOMET_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZOMET_TSAN 1
#endif

#ifdef ZOMET_TSAN
#include <sanitizer/tsan_interface.h>
#define ZOMET_HAND_OFF_RELEASE(address) __tsan_release(address)
#define ZOMET_HAND_OFF_ACQUIRE(address) __tsan_acquire(address)
#else
#define ZOMET_HAND_OFF_RELEASE(address) ((void)(address))
#define ZOMET_HAND_OFF_ACQUIRE(address) ((void)(address))
#endif

namespace platform {

void post_to_main_loop(std::function<void()> task) {
  // An idle source attached to the default context is dispatched only by the context's owner;
  // sources of one priority run in the order they were attached. (Invoking on the context
  // instead would run the task at once on the posting thread while no loop owns the context.)
  auto* job = new std::function<void()>(std::move(task));
  ZOMET_HAND_OFF_RELEASE(job);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        ZOMET_HAND_OFF_ACQUIRE(data);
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
