// Child processes: started with posix_spawn from an argument vector (never a shell string), with
// close-on-exec pipes, SIGPIPE restored to its default in the child, and a deadline on every wait.
#pragma once
#include <fmt/format.h>
#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Standard error on a pipe of its own (ignored when merge_stderr is set).
  bool pipe_stderr = false;
  // Variables set (or replaced) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 2", or "signal: 9 (SIGKILL)".
  std::string text() const;
};

class ChildProcess {
 public:
  // Starts argv[0], looked up on PATH when it holds no "/". The error is the system's message
  // for a program that cannot be started ("No such file or directory"), or kNulInArgument.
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
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Reaps the child if it has ended, without waiting; whether it has. Error: the system's message.
  util::Result<bool> reap_if_ended();
  // Waits until the child ends or `timeout` passes; the exit status (128 + signal number for a
  // child ended by a signal), or "timed out" after which the child is killed and reaped.
  util::Result<int> wait(std::chrono::milliseconds timeout);
  // Ends a child still running with SIGKILL and reaps it.
  void kill();
  // Asks a child still running to end (SIGTERM), waits up to `grace` for it, then kills it;
  // the child is reaped either way.
  void terminate(std::chrono::milliseconds grace);
  // How the child ended, once a wait or kill has reaped it.
  std::optional<ExitStatus> exit_status() const { return exit_; }

 private:
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd)
      : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}
  void record(int raw);
  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  int stderr_fd_;
  std::optional<int> status_;
  std::optional<ExitStatus> exit_;
};

// The error text of a deadline that passed (ErrorCode::timed_out).
inline constexpr std::string_view kTimedOut = "timed out";
// The error text of an argument that holds a NUL byte, which an argument vector cannot carry;
// nothing is started.
inline constexpr std::string_view kNulInArgument = "an argument contains a NUL character";

// Succeeds when `value` can travel whole as an argument; else the error is "{what} contains a
// NUL character", so a caller can refuse before it starts anything.
inline util::Status whole_argument(std::string_view value, std::string_view what) {
  if (value.find('\0') == std::string_view::npos) return {};
  // Formatted, not joined with +: GCC 12 takes the move of a joined text whose length it knows
  // for a copy past the end of a short string's buffer (a -Warray-bounds false alarm).
  return util::fail(fmt::format("{} contains a NUL character", what));
}

// What a one-shot run left behind.
struct ProgramOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// The most a one-shot run keeps of its standard output and standard error together. The largest
// real answer, the Gmail client's JSON for a batch of threads with their bodies, is a few MiB;
// 64 MiB is far above it and keeps a program that writes without end from growing this process
// until the system ends it.
inline constexpr std::size_t kMaxProgramOutput = 64 * 1024 * 1024;
// The error text of a run whose program wrote more than kMaxProgramOutput
// (ErrorCode::output_past_limit); callers put the program's name before it.
inline constexpr std::string_view kOutputPastLimit =
    "wrote more than 64 MiB of output and was stopped";

// Runs a program to its end: `input` is written to its standard input (then closed) while its
// standard output and standard error are read, each kept apart, so no pipe can fill and stall
// either side. The run ends when the program ends: then what the pipes hold is collected, for at
// most 3 s, and a helper the program left running with the pipes open delays nothing. A program
// still running at the deadline is killed and reaped and the error is kTimedOut; one that writes
// more than kMaxProgramOutput is killed and reaped as soon as it does, and the error is
// kOutputPastLimit. A program that cannot be started answers the system's message (or
// kNulInArgument).
util::Result<ProgramOutput> run_program(
    const std::vector<std::string>& argv, std::string_view input,
    std::chrono::milliseconds deadline,
    const std::vector<std::pair<std::string, std::string>>& environment = {});

// Starts a program without waiting for it (its standard streams go to /dev/null). It is started
// by a middle process that ends at once, so the program is no child of this process: the
// system's reaper takes it when it ends, and nothing here waits or watches for it. The error is
// the system's message when it cannot be started (or kNulInArgument).
util::Status start_detached(const std::vector<std::string>& argv);

// Ignores SIGPIPE in this process, so a write to a closed pipe fails with EPIPE instead of
// ending the process. Children get the default back. Starting a child with a standard-input pipe
// does this first.
void ignore_sigpipe();

}  // namespace platform
