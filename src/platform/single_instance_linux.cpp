#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/siphash.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLog = "single_instance";

// How long a launch waits for the running instance to take its message, connecting included.
constexpr auto kHandOverDeadline = std::chrono::seconds(5);
// A holder that has not begun to listen yet (two first launches at once), or has just ended,
// leaves its socket unreachable for a moment; a launch tries again for this long.
constexpr auto kUnreachableRetry = std::chrono::seconds(1);
// Launches read at the same time; more wait in the listen queue until one is done.
constexpr size_t kMaxPendingLaunches = 32;
// After accept itself fails (out of descriptors, say), listening pauses this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

sockaddr_un address_of(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  return address;
}

// The folder of the instances' lock files and sockets, made with mode 0700 when missing and
// checked to be this user's own folder, open to no one else.
util::Result<std::filesystem::path> instance_folder() {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    folder = std::filesystem::path(runtime) / "zomet";
  } else {
    std::error_code ec;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    folder =
        (ec ? std::filesystem::path("/tmp") : temporary) / ("zomet-" + std::to_string(::geteuid()));
  }
  auto refused = [&folder](const std::string& why) {
    return util::fail("The single-instance folder " + util::files::path_text(folder) + " " + why +
                      "; Zomet does not start. Remove it, or set XDG_RUNTIME_DIR to a folder of "
                      "your own.");
  };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return refused("cannot be made: " + util::files::os_error_text(errno));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) return refused("is not a folder");
    return refused("cannot be opened: " + util::files::os_error_text(error));
  }
  struct stat info {};
  std::optional<std::string> why;
  if (::fstat(fd, &info) != 0)
    why = "cannot be read: " + util::files::os_error_text(errno);
  else if (info.st_uid != ::geteuid())
    why = "belongs to another user";
  else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    why =
        "is open to other users and cannot be closed to them: " + util::files::os_error_text(errno);
  ::close(fd);
  if (why) return refused(*why);
  return folder;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

bool is_own_user(std::optional<uid_t> uid) {
  return uid && *uid == ::geteuid();
}

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What a hand-over came to.
struct HandOver {
  // unreachable: nothing listens (yet, or any more) at the socket.
  enum class Outcome { taken, ending, unreachable, failed } outcome;
  std::string why;
};

HandOver hand_over(const sockaddr_un& address, const SecondLaunch& launch) {
  const auto deadline = Clock::now() + kHandOverDeadline;
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return {HandOver::Outcome::failed, util::files::os_error_text(errno)};
  // Connecting and sending wait no longer than the whole hand-over may take.
  timeval limit{static_cast<time_t>(kHandOverDeadline.count()), 0};
  (void)::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  while (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    ::close(client);
    const bool unreachable = error == ECONNREFUSED || error == ENOENT;
    return {unreachable ? HandOver::Outcome::unreachable : HandOver::Outcome::failed,
            util::files::os_error_text(error)};
  }
  if (!is_own_user(peer_uid(client))) {
    ::close(client);
    return {HandOver::Outcome::failed, "it is a process of another user"};
  }
  util::Json message = {{"args", launch.args}, {"cwd", launch.working_folder}};
  std::string line = util::dump_compact(message);
  if (line.size() > kMaxLaunchMessage) {
    ::close(client);
    return {HandOver::Outcome::failed,
            "the launch is longer than " + std::to_string(kMaxLaunchMessage) + " bytes"};
  }
  line += '\n';
  if (!send_all(client, line)) {
    int error = errno;
    ::close(client);
    return {HandOver::Outcome::failed, util::files::os_error_text(error)};
  }
  (void)::shutdown(client, SHUT_WR);
  while (true) {
    pollfd entry{client, POLLIN, 0};
    int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::close(client);
      return {HandOver::Outcome::failed,
              "no answer within " + std::to_string(kHandOverDeadline.count()) + " s"};
    }
    char answer = 0;
    ssize_t n = ::recv(client, &answer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    ::close(client);
    if (n == 1 && answer == kLaunchTaken) return {HandOver::Outcome::taken, ""};
    if (n == 1 && answer == kInstanceEnding) return {HandOver::Outcome::ending, "it is ending"};
    return {HandOver::Outcome::failed, "it closed the connection without taking it"};
  }
}

// kFolderLock in `folder`, taken without waiting; held by an instance that is just ending, it is
// tried again for kUnreachableRetry. Errors: as claim's.
util::Result<util::folder::FileLock> lock_folder(const std::filesystem::path& folder,
                                                 const std::filesystem::path& instance_folder) {
  const std::filesystem::path lock_path = folder / kFolderLock;
  auto cannot = [&lock_path](const std::string& why) {
    return util::fail("The lock " + util::files::path_text(lock_path) + " cannot be taken: " + why +
                      "; Zomet does not start.");
  };
  auto opened = util::folder::Folder::open(folder);
  if (!opened) return cannot(opened.error());
  const auto until = Clock::now() + kUnreachableRetry;
  while (true) {
    auto lock = opened->lock(kFolderLock, util::folder::LockMode::exclusive,
                             util::folder::LockWait::try_once);
    if (lock) return std::move(*lock);
    if (lock.error().code() != util::ErrorCode::lock_held) return cannot(lock.error());
    if (Clock::now() >= until)
      return util::fail("Zomet already runs on " + util::files::path_text(folder) +
                        ", started where the single-instance folder is not " +
                        util::files::path_text(instance_folder) +
                        " (another XDG_RUNTIME_DIR or TMPDIR); this launch cannot hand over to it "
                        "and does not start.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One launch being read by the instance.
struct PendingLaunch {
  int fd;
  Clock::time_point deadline;
  std::string data;
};

enum class ReadProgress { more, complete, cut_off };

// Reads what has arrived. The message is complete at a line end (what follows is ignored) or
// at the end of the launch's sending; longer than kMaxLaunchMessage, or a failed read, cuts the
// launch off.
ReadProgress read_some(PendingLaunch& launch) {
  char buffer[4096];
  while (true) {
    size_t room = kMaxLaunchMessage + 1 - launch.data.size();  // the line end included
    ssize_t n = ::recv(launch.fd, buffer, std::min(sizeof buffer, room), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadProgress::more : ReadProgress::cut_off;
    if (n == 0) return ReadProgress::complete;
    size_t before = launch.data.size();
    launch.data.append(buffer, static_cast<size_t>(n));
    if (auto end = launch.data.find('\n', before); end != std::string::npos) {
      launch.data.resize(end);
      return ReadProgress::complete;
    }
    if (launch.data.size() > kMaxLaunchMessage) return ReadProgress::cut_off;
  }
}

std::optional<SecondLaunch> parse_launch(const std::string& data) {
  auto message = util::parse_json_or_error(data);
  if (!message || !message->is_object()) {
    util::log::warn(kLog, "second launch dropped: not a launch message: {}",
                    message ? "not an object" : message.error());
    return std::nullopt;
  }
  SecondLaunch launch;
  if (auto args = message->find("args"); args != message->end() && args->is_array())
    for (const auto& arg : *args)
      if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
  if (const std::string* cwd = util::string_member(*message, "cwd")) launch.working_folder = *cwd;
  return launch;
}

}  // namespace

std::string SingleInstance::folder_key(const std::filesystem::path& folder) {
  // The folder itself, whatever path reaches it: a bind mount, a symlink or a new name after a
  // rename all open the same device and inode.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat identity {};
    const bool known = ::fstat(fd, &identity) == 0;
    ::close(fd);
    if (known)
      return "folder " + std::to_string(identity.st_dev) + ":" + std::to_string(identity.st_ino);
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) absolute = folder;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // A final "/" leaves an empty last element; the folder is its parent.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return util::files::path_text(resolved);
}

util::Result<std::filesystem::path> SingleInstance::socket_path(const std::string& key) {
  auto folder = instance_folder();
  if (!folder) return util::fail(folder.error());
  std::filesystem::path socket = *folder / ("instance-" + util::identity_hash(key) + ".sock");
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path))
    return util::fail("The single-instance folder " + util::files::path_text(*folder) +
                      " is too long a path for a socket; Zomet does not start. Set "
                      "XDG_RUNTIME_DIR to a folder of your own with a shorter path.");
  return socket;
}

util::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(
    const std::string& key, const SecondLaunch& launch,
    std::function<void(SecondLaunch)> on_second_launch,
    const std::optional<std::filesystem::path>& guarded_folder) {
  auto socket = socket_path(key);
  if (!socket) return util::fail(socket.error());
  auto folder = util::folder::Folder::open(socket->parent_path());
  if (!folder) return util::fail(folder.error());
  std::filesystem::path lock_name = socket->filename();
  lock_name.replace_extension(".lock");
  const sockaddr_un address = address_of(*socket);
  const auto unreachable_until = Clock::now() + kUnreachableRetry;
  // Set once an instance answered that it is ending: from then on the launch waits for the name.
  std::optional<Clock::time_point> waiting_until;
  while (true) {
    auto lock = folder->lock(lock_name, util::folder::LockMode::exclusive,
                             util::folder::LockWait::try_once);
    if (lock) {
      std::optional<util::folder::FileLock> folder_lock;
      if (guarded_folder) {
        auto taken = lock_folder(*guarded_folder, socket->parent_path());
        if (!taken) return util::fail(taken.error());
        folder_lock = std::move(*taken);
      }
      return listen_as_instance(std::move(*lock), std::move(folder_lock), *socket,
                                std::move(on_second_launch));
    }
    if (lock.error().code() != util::ErrorCode::lock_held)
      return util::fail("The single-instance lock " + util::files::path_text(*socket) +
                        " cannot be taken: " + lock.error());

    HandOver handed = hand_over(address, launch);
    switch (handed.outcome) {
      case HandOver::Outcome::taken:
        return std::unique_ptr<SingleInstance>(new SingleInstance());
      case HandOver::Outcome::ending:
        if (!waiting_until) {
          waiting_until = Clock::now() + kEndingWait;
          std::fprintf(stderr,
                       "Zomet is ending in this folder; this launch waits for it to end (at most "
                       "%lld s), then starts.\n",
                       static_cast<long long>(kEndingWait.count()));
        }
        break;
      case HandOver::Outcome::unreachable:
        if (!waiting_until && Clock::now() >= unreachable_until)
          return util::fail("The running instance did not take the launch: " + handed.why);
        break;
      case HandOver::Outcome::failed:
        // While an ending instance goes away its socket may drop the launch.
        if (!waiting_until)
          return util::fail("The running instance did not take the launch: " + handed.why);
        break;
    }
    if (waiting_until && Clock::now() >= *waiting_until)
      return util::fail("The running instance did not take the launch: it was still ending after " +
                        std::to_string(kEndingWait.count()) + " s");
    std::this_thread::sleep_for(std::chrono::milliseconds(waiting_until ? 100 : 50));
  }
}

std::unique_ptr<SingleInstance> SingleInstance::listen_as_instance(
    util::folder::FileLock lock, std::optional<util::folder::FileLock> folder_lock,
    const std::filesystem::path& socket, std::function<void(SecondLaunch)> handler) {
  // A socket left by an instance that ended without removing it; the lock says none runs.
  (void)::unlink(socket.c_str());
  const sockaddr_un address = address_of(socket);
  // Non-blocking, so the serving loop accepts until nothing is waiting and never stalls there.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int wake[2] = {-1, -1};
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    // The lock still keeps a second instance from starting; it only cannot hand its launch over.
    util::log::warn(kLog, "second launches cannot reach this instance: {}",
                    util::files::os_error_text(errno));
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), std::move(folder_lock),
                                                            socket, fd, wake, std::move(handler)));
}

SingleInstance::SingleInstance(util::folder::FileLock lock,
                               std::optional<util::folder::FileLock> folder_lock,
                               std::filesystem::path socket, int listen_fd, const int wake_fds[2],
                               std::function<void(SecondLaunch)> handler)
    : lock_(std::move(lock)),
      folder_lock_(std::move(folder_lock)),
      socket_(std::move(socket)),
      listen_fd_(listen_fd),
      wake_fds_{wake_fds[0], wake_fds[1]},
      handler_(std::move(handler)) {
  if (listen_fd_ >= 0) thread_ = std::make_unique<std::thread>([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  if (thread_) {
    (void)::write(wake_fds_[1], "x", 1);
    thread_->join();
  }
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]})
    if (fd >= 0) ::close(fd);
  // Removed while the lock is still held, so it never removes a later instance's socket.
  if (listen_fd_ >= 0) (void)::unlink(socket_.c_str());
}

void SingleInstance::begin_ending() {
  std::lock_guard<std::mutex> lock(taking_);
  ending_ = true;
}

// A launch is acknowledged only once its handler has queued it; an ending instance answers so
// instead, and the launch waits to start on its own.
void SingleInstance::take(int fd, const std::string& data) {
  auto taken = parse_launch(data);
  if (!taken) return;
  std::lock_guard<std::mutex> lock(taking_);
  if (ending_) {
    (void)::send(fd, &kInstanceEnding, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  try {
    if (handler_) handler_(std::move(*taken));
  } catch (const std::exception& e) {
    util::log::error(kLog, "second launch handler failed: {}", e.what());
    return;
  }
  (void)::send(fd, &kLaunchTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Every launch is read as its bytes arrive, each against its own deadline, so one that sends
// slowly or nothing holds up no other.
void SingleInstance::serve() {
  std::vector<PendingLaunch> pending;
  Clock::time_point listen_paused_until{};
  auto finish = [](PendingLaunch& launch) {
    ::close(launch.fd);
    launch.fd = -1;
  };
  while (true) {
    const auto now = Clock::now();
    const bool listening = pending.size() < kMaxPendingLaunches && now >= listen_paused_until;
    std::vector<pollfd> fds;
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
    std::optional<Clock::time_point> next;
    if (!listening && pending.size() < kMaxPendingLaunches) next = listen_paused_until;
    for (const auto& launch : pending) {
      fds.push_back({launch.fd, POLLIN, 0});
      next = next ? std::min(*next, launch.deadline) : launch.deadline;
    }
    int ready = ::poll(fds.data(), fds.size(), next ? milliseconds_until(*next) : -1);
    if (ready < 0 && errno != EINTR) {
      util::log::error(kLog, "second launches no longer served: {}",
                       util::files::os_error_text(errno));
      break;
    }
    if (ready > 0 && fds[0].revents) break;

    if (ready > 0 && fds[1].revents) {
      while (pending.size() < kMaxPendingLaunches) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            util::log::warn(kLog, "accepting a second launch failed: {}",
                            util::files::os_error_text(errno));
            listen_paused_until = Clock::now() + kAcceptPause;
          }
          break;
        }
        if (auto uid = peer_uid(client); !is_own_user(uid)) {
          util::log::warn(kLog, "second launch refused: the connecting process is user {}",
                          uid ? std::to_string(*uid) : std::string("unknown"));
          ::close(client);
          continue;
        }
        pending.push_back({client, Clock::now() + kLaunchReadDeadline, {}});
      }
    }

    for (size_t i = 0; i < pending.size(); ++i) {
      PendingLaunch& launch = pending[i];
      // Entries accepted in this pass have no poll slot yet; they are read in the next one.
      const bool polled = i + 2 < fds.size() && fds[i + 2].fd == launch.fd;
      if (polled && ready > 0 && fds[i + 2].revents) {
        switch (read_some(launch)) {
          case ReadProgress::more:
            break;
          case ReadProgress::cut_off:
            util::log::warn(kLog, "second launch cut off: more than {} bytes or a failed read",
                            kMaxLaunchMessage);
            finish(launch);
            break;
          case ReadProgress::complete:
            take(launch.fd, launch.data);
            finish(launch);
            break;
        }
      }
      if (launch.fd >= 0 && Clock::now() >= launch.deadline) {
        util::log::warn(kLog, "second launch cut off: no whole message within {} ms",
                        kLaunchReadDeadline.count());
        finish(launch);
      }
    }
    std::erase_if(pending, [](const PendingLaunch& launch) { return launch.fd < 0; });
  }
  for (auto& launch : pending) finish(launch);
}

}  // namespace platform
