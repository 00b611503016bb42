/*
 * Starts a pthread with the requested stack size, joins it, and carries any exception back to the
 * caller through a Run record on the caller's stack.
 */
#include "platform/thread_stack.h"

#include <pthread.h>

#include <exception>

#include "util/folder.h"

namespace platform {

namespace {

struct Run {
  const std::function<void()>* work;
  std::exception_ptr thrown;
};

// An exception leaving a thread's start function would terminate the process, so it is stored
// instead.
void* run(void* argument) {
  auto* job = static_cast<Run*>(argument);
  try {
    (*job->work)();
  } catch (...) {
    job->thrown = std::current_exception();
  }
  return nullptr;
}

}  // namespace

util::Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int error = ::pthread_attr_init(&attributes); error != 0)
    return util::fail(util::folder::os_error_text(error));
  Run job{&work, nullptr};
  pthread_t thread;
  int error = ::pthread_attr_setstacksize(&attributes, stack_size);
  // The new thread uses job and work by pointer; both outlive it because the caller waits in the
  // join.
  if (error == 0) error = ::pthread_create(&thread, &attributes, run, &job);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return util::fail(util::folder::os_error_text(error));
  ::pthread_join(thread, nullptr);
  if (job.thrown) std::rethrow_exception(job.thrown);
  return {};
}

}  // namespace platform
