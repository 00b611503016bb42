// Child processes: started with posix_spawn from an argument vector (never a shell string), with
// close-on-exec pipes, SIGPIPE restored to its default in the child, and a deadline on every wait.
#pragma once
#include <sys/types.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "util/result.h"

namespace platform {

struct SpawnOptions {
  // Pipes the parent keeps; without a pipe the child's stream is /dev/null.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  // Standard error shares the standard-output pipe when it exists, so both drain together.
  bool merge_stderr = false;
  // Variables set (or replaced) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
};

class ChildProcess {
 public:
  // Starts argv[0], looked up on PATH when it holds no "/". The error is the system's message
  // for a program that cannot be started ("No such file or directory").
  static util::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                           const SpawnOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes, or -1.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  void close_stdin();
  void close_stdout();

  // Waits until the child ends or `timeout` passes; the exit status (128 + signal number for a
  // child ended by a signal), or "timed out" after which the child is killed and reaped.
  util::Result<int> wait(std::chrono::milliseconds timeout);
  void kill();

 private:
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd)
      : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}
  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  std::optional<int> status_;
};

// Starts a program without waiting for it (its standard streams go to /dev/null); a thread of
// its own reaps it when it ends. The error is the system's message when it cannot be started.
util::Status start_detached(const std::vector<std::string>& argv);

// Ignores SIGPIPE in this process, so a write to a closed pipe fails with EPIPE instead of
// ending the process. Children get the default back.
void ignore_sigpipe();

}  // namespace platform
