#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "util/files.h"

extern char** environ;

namespace platform {
namespace {

using util::files::os_error_text;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The parent's environment with `overrides` set or replaced.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : overrides)
      if (text.size() > name.size() && text.substr(0, name.size()) == name &&
          text[name.size()] == '=')
        replaced = true;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return raw;
}

// Owns posix_spawn's attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attributes, &no_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

util::Result<pid_t> spawn_raw(const std::vector<std::string>& argv, const SpawnOptions& options,
                              int& parent_stdin, int& parent_stdout) {
  if (argv.empty()) return util::fail(os_error_text(EINVAL));
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
  };
  if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    close_all();
    return util::fail(os_error_text(error));
  }
  if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    close_all();
    return util::fail(os_error_text(error));
  }

  SpawnSetup setup;
  if (options.pipe_stdin)
    posix_spawn_file_actions_adddup2(&setup.actions, in_pipe[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.pipe_stdout)
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.pipe_stdout && options.merge_stderr)
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDERR_FILENO);
  else if (!options.pipe_stdout)
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options.environment);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), env.data());
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    close_all();
    return util::fail(os_error_text(rc));
  }
  parent_stdin = in_pipe[1];
  parent_stdout = out_pipe[0];
  return pid;
}

}  // namespace

util::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                               const SpawnOptions& options) {
  int in = -1;
  int out = -1;
  auto pid = spawn_raw(argv, options, in, out);
  if (!pid) return util::fail(pid.error());
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, in, out));
}

ChildProcess::~ChildProcess() {
  close_stdin();
  close_fd(stdout_fd_);
  if (!status_) kill();
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::close_stdout() { close_fd(stdout_fd_); }

util::Result<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(raw);
      return *status_;
    }
    if (done < 0 && errno != EINTR) return util::fail(os_error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return util::fail("timed out");
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

void ChildProcess::kill() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(raw);
}

util::Status start_detached(const std::vector<std::string>& argv) {
  int in = -1;
  int out = -1;
  auto pid = spawn_raw(argv, {}, in, out);
  if (!pid) return util::fail(pid.error());
  try {
    std::thread([child = *pid] {
      int raw = 0;
      while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper thread the child is only left as a zombie until this process ends.
  }
  return {};
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
