#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
  // A C string ends at its first NUL, so such an argument would reach the program cut short.
  for (const std::string& arg : argv)
    if (arg.find('\0') != std::string::npos) return util::fail(std::string(kNulInArgument));
  // A write to a child that has gone must fail with EPIPE, never end this process.
  if (options.pipe_stdin) ignore_sigpipe();
  const bool separate_stderr =
      options.pipe_stderr && !(options.pipe_stdout && options.merge_stderr);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd :
         {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
      close_fd(*fd);
  };
  for (auto [wanted, fds] :
       {std::pair{options.pipe_stdin, in_pipe}, std::pair{options.pipe_stdout, out_pipe},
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

util::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(
    const std::vector<std::string>& argv, const SpawnOptions& options) {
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

void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}

void ChildProcess::close_stdout() {
  close_fd(stdout_fd_);
}

void ChildProcess::close_stderr() {
  close_fd(stderr_fd_);
}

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
    auto ended = reap_if_ended();
    if (!ended) return util::fail(ended.error());
    if (*ended) return *status_;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return util::fail(util::ErrorCode::timed_out, kTimedOut);
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

util::Result<bool> ChildProcess::reap_if_ended() {
  if (status_) return true;
  int raw = 0;
  pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    record(raw);
    return true;
  }
  if (done < 0 && errno != EINTR) return util::fail(os_error_text(errno));
  return false;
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

namespace {

// The program file that posix_spawnp would start for `name`: the name itself when it holds a
// "/", else the first executable file of that name in a folder of PATH.
util::Result<std::string> program_file(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* search = std::getenv("PATH");
  std::string_view folders = search ? search : "/bin:/usr/bin";
  int error = ENOENT;
  while (true) {
    const size_t end = folders.find(':');
    std::string folder(folders.substr(0, end));
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES) error = EACCES;
    if (end == std::string_view::npos) break;
    folders.remove_prefix(end + 1);
  }
  return util::fail(os_error_text(error));
}

}  // namespace

util::Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return util::fail(os_error_text(EINVAL));
  for (const std::string& arg : argv)
    if (arg.find('\0') != std::string::npos) return util::fail(std::string(kNulInArgument));
  auto program = program_file(argv[0]);
  if (!program) return util::fail(program.error());
  // Everything the children use is made before they are: between fork and exec only calls that
  // are safe in the child of a threaded process run.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return util::fail(os_error_text(errno));
  // A middle process starts the program and ends at once: the program is an orphan that the
  // system's reaper takes, so nothing here waits for it and no zombie of ours is left.
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t program_pid = ::fork();
    if (program_pid == 0) {
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &defaults, nullptr);
      sigset_t no_mask;
      sigemptyset(&no_mask);
      ::sigprocmask(SIG_SETMASK, &no_mask, nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
      ::execve(program->c_str(), args.data(), environ);
    }
    // The program could not be started (or the second fork failed): say why.
    const int error = errno;
    if (program_pid <= 0) (void)!::write(report[1], &error, sizeof error);
    ::_exit(program_pid > 0 ? 0 : 127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (middle < 0) {
    ::close(report[0]);
    return util::fail(os_error_text(fork_error));
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The report pipe closes without a word once the program is running (close-on-exec).
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) return util::fail(os_error_text(error));
  return {};
}

std::string ExitStatus::text() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  const char* name = ::sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
}

namespace {
// How long the pipes are still read once the program has ended: what it wrote is already in them,
// and a helper it left running may hold them open for ever.
constexpr auto kCollectAfterExit = std::chrono::seconds(3);
// Without an exit descriptor the loop looks for the exit this often.
constexpr int kExitCheckMs = 10;

// A descriptor that becomes readable when the child ends (close-on-exec); -1 where the kernel
// offers none.
struct ExitDescriptor {
  int fd;
  explicit ExitDescriptor(pid_t pid) : fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ExitDescriptor() { close_fd(fd); }
  ExitDescriptor(const ExitDescriptor&) = delete;
  ExitDescriptor& operator=(const ExitDescriptor&) = delete;
};

int milliseconds_until(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// One one-shot run's pipes: the input still to write and the outputs read so far.
class PipeTraffic {
 public:
  PipeTraffic(ChildProcess& process, std::string_view input) : process_(process), input_(input) {
    if (input_.empty()) {
      process_.close_stdin();
    } else {
      int in = process_.stdin_fd();
      ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    }
  }

  // Waits up to `timeout_ms` (also for `extra_fd`, when not -1, to become readable), then writes
  // and reads what is ready. False when nothing was ready. Error: the system's message.
  util::Result<bool> step(int timeout_ms, int extra_fd = -1) {
    std::vector<pollfd> fds;
    if (process_.stdin_fd() >= 0) fds.push_back({process_.stdin_fd(), POLLOUT, 0});
    if (process_.stdout_fd() >= 0) fds.push_back({process_.stdout_fd(), POLLIN, 0});
    if (process_.stderr_fd() >= 0) fds.push_back({process_.stderr_fd(), POLLIN, 0});
    if (extra_fd >= 0) fds.push_back({extra_fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) return true;
      return util::fail(os_error_text(errno));
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0 || p.fd == extra_fd) continue;
      if (p.fd == process_.stdin_fd())
        write_some();
      else
        read_some(p.fd);
    }
    return ready > 0;
  }

  bool outputs_open() const { return process_.stdout_fd() >= 0 || process_.stderr_fd() >= 0; }
  // Whether the program wrote more than kMaxProgramOutput; what passed it is not kept.
  bool past_limit() const { return past_limit_; }
  std::string out;
  std::string err;

 private:
  void write_some() {
    ssize_t n = ::write(process_.stdin_fd(), input_.data() + written_, input_.size() - written_);
    if (n > 0) written_ += static_cast<std::size_t>(n);
    // A program that closes its input early only stops receiving it.
    if (written_ == input_.size() || (n < 0 && errno != EAGAIN && errno != EINTR))
      process_.close_stdin();
  }

  // `kept` in a string with room for `more` bytes beside it, grown by doubling but never past the
  // limit: the string's own doubling, from the odd size of a first short read, could ask for
  // nearly twice the limit beside what it holds (and reserve() doubles the same way, so the room
  // is taken by a new string).
  static std::string grown(std::string kept, std::size_t more) {
    std::string room;
    room.reserve(std::min(kMaxProgramOutput, std::max(kept.size() + more, 2 * kept.capacity())));
    room.append(kept);
    return room;
  }

  void read_some(int fd) {
    const bool is_out = fd == process_.stdout_fd();
    ssize_t n = ::read(fd, buffer_, sizeof buffer_);
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      if (out.size() + err.size() + size > kMaxProgramOutput) {
        past_limit_ = true;
      } else {
        std::string& kept = is_out ? out : err;
        if (kept.size() + size > kept.capacity()) kept = grown(std::move(kept), size);
        kept.append(buffer_, size);
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      is_out ? process_.close_stdout() : process_.close_stderr();
    }
  }

  ChildProcess& process_;
  std::string_view input_;
  std::size_t written_ = 0;
  bool past_limit_ = false;
  char buffer_[65536];
};
}  // namespace

util::Result<ProgramOutput> run_program(
    const std::vector<std::string>& argv, std::string_view input,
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
  const ExitDescriptor exited(process.pid());
  PipeTraffic traffic(process, input);

  // Until the program ends, its input is written and both outputs are drained, so neither side
  // can stall on a full pipe; the run is over when the program ends, not when the pipes close.
  while (true) {
    auto ended = process.reap_if_ended();
    if (!ended) {
      process.kill();
      return util::fail(ended.error());
    }
    if (*ended) break;
    const int left = milliseconds_until(until);
    if (left == 0) {
      process.kill();
      return util::fail(util::ErrorCode::timed_out, kTimedOut);
    }
    const int wait_ms = exited.fd >= 0 ? left : std::min(left, kExitCheckMs);
    if (auto stepped = traffic.step(wait_ms, exited.fd); !stepped) {
      process.kill();
      return util::fail(stepped.error());
    }
    if (traffic.past_limit()) {
      process.kill();
      return util::fail(util::ErrorCode::output_past_limit, kOutputPastLimit);
    }
  }
  process.close_stdin();
  // What the program wrote is in the pipes now: read until they are empty or closed.
  const auto collect_until = std::chrono::steady_clock::now() + kCollectAfterExit;
  while (traffic.outputs_open() && !traffic.past_limit() && milliseconds_until(collect_until) > 0) {
    auto stepped = traffic.step(0);
    if (!stepped || !*stepped) break;
  }
  // A helper the program left running may go on writing into the pipes.
  if (traffic.past_limit()) return util::fail(util::ErrorCode::output_past_limit, kOutputPastLimit);
  return ProgramOutput{*process.exit_status(), std::move(traffic.out), std::move(traffic.err)};
}

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
