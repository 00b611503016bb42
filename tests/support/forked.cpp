/*
 * Runs a function in a forked child and brings its text back through a pipe.
 */
#include "support/forked.h"

#include <sys/wait.h>
#include <unistd.h>

#include "util/files.h"

namespace testing_support {

ForkedAnswer in_forked_child(const std::function<std::string()>& run) {
  int answer[2];
  if (::pipe(answer) != 0) return {"pipe failed", -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    (void)util::files::write_all(answer[1], run());
    ::_exit(0);
  }
  ::close(answer[1]);
  // Read to the end before waiting: a child with more text than the pipe holds would block and
  // never exit.
  ForkedAnswer forked;
  char buffer[4096];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
    forked.text.append(buffer, static_cast<size_t>(n));
  ::close(answer[0]);
  if (child > 0) ::waitpid(child, &forked.status, 0);
  return forked;
}

}  // namespace testing_support
