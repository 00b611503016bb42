#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

struct ParentEnds {
  int in = -1;
  int out = -1;
  int err = -1;
};

util::Result<pid_t> spawn_raw(const std::vector<std::string>& argv, const SpawnOptions& options,
                              ParentEnds& ends) {
  if (argv.empty()) return util::fail(os_error_text(EINVAL));
  // A write to a child that has gone must fail with EPIPE, never end this process.
  if (options.pipe_stdin) ignore_sigpipe();
  const bool separate_stderr = options.pipe_stderr && !(options.pipe_stdout && options.merge_stderr);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
      close_fd(*fd);
  };
  for (auto [wanted, fds] : {std::pair{options.pipe_stdin, in_pipe}, std::pair{options.pipe_stdout, out_pipe},
                             std::pair{separate_stderr, err_pipe}}) {
    if (wanted && ::pipe2(fds, O_CLOEXEC) != 0) {
      int error = errno;
      close_all();
      return util::fail(os_error_text(error));
    }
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
  else if (separate_stderr)
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], STDERR_FILENO);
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
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_all();
    return util::fail(os_error_text(rc));
  }
  ends = {in_pipe[1], out_pipe[0], err_pipe[0]};
  return pid;
}

}  // namespace

util::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                               const SpawnOptions& options) {
  ParentEnds ends;
  auto pid = spawn_raw(argv, options, ends);
  if (!pid) return util::fail(pid.error());
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, ends.in, ends.out, ends.err));
}

ChildProcess::~ChildProcess() {
  close_stdin();
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (!status_) kill();
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::close_stdout() { close_fd(stdout_fd_); }

void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

void ChildProcess::record(int raw) {
  status_ = decode_status(raw);
  if (WIFSIGNALED(raw))
    exit_ = ExitStatus{0, WTERMSIG(raw)};
  else
    exit_ = ExitStatus{WIFEXITED(raw) ? WEXITSTATUS(raw) : raw, 0};
}

util::Result<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      record(raw);
      return *status_;
    }
    if (done < 0 && errno != EINTR) return util::fail(os_error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return util::fail(std::string(kTimedOut));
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
  record(raw);
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (status_) return;
  ::kill(pid_, SIGTERM);
  (void)wait(grace);  // kills and reaps when the grace runs out
}

util::Status start_detached(const std::vector<std::string>& argv) {
  ParentEnds ends;
  auto pid = spawn_raw(argv, {}, ends);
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

std::string ExitStatus::text() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  const char* name = ::sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
}

util::Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::string_view input,
                                        std::chrono::milliseconds deadline,
                                        const std::vector<std::pair<std::string, std::string>>& environment) {
  // A program that closes its input before reading all of it must not end this process.
  ignore_sigpipe();
  SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.environment = environment;
  auto child = ChildProcess::spawn(argv, options);
  if (!child) return util::fail(child.error());
  ChildProcess& process = **child;
  const auto until = std::chrono::steady_clock::now() + deadline;

  ProgramOutput output;
  int in = process.stdin_fd();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  if (input.empty()) process.close_stdin();
  char buffer[65536];
  while (true) {
    std::vector<pollfd> fds;
    if (process.stdin_fd() >= 0) fds.push_back({process.stdin_fd(), POLLOUT, 0});
    if (process.stdout_fd() >= 0) fds.push_back({process.stdout_fd(), POLLIN, 0});
    if (process.stderr_fd() >= 0) fds.push_back({process.stderr_fd(), POLLIN, 0});
    if (fds.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      process.kill();
      return util::fail(std::string(kTimedOut));
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      process.kill();
      return util::fail(os_error_text(error));
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == process.stdin_fd()) {
        ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A program that closes its input early only stops receiving it.
        if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) process.close_stdin();
        continue;
      }
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == process.stdout_fd() ? output.out : output.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (p.fd == process.stdout_fd())
          process.close_stdout();
        else
          process.close_stderr();
      }
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  auto status = process.wait(std::max(left, std::chrono::milliseconds(0)));
  if (!status) return util::fail(status.error());
  output.status = *process.exit_status();
  return output;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
