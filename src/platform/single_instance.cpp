/*
 * Lets one process per user and key hold an abstract Unix socket name, and passes the arguments
 * and working folder of later launches to it. Whichever claim binds the name becomes the instance
 * and serves connections on its own thread; a claim that finds the name in use connects, sends one
 * JSON object and closes. The handler therefore runs on the serving thread, one launch at a time,
 * and destruction wakes that thread and joins it before closing the descriptors.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/siphash.h"

namespace platform {

namespace {
// An abstract socket: no file to leave behind, gone with the process.
sockaddr_un address_for(const std::string& key, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "zomet-instance-" + std::to_string(getuid()) + "-" + util::identity_hash(key);
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // In an abstract name every byte within the length counts, so the length stops at the last
  // character; passing the whole structure would make the zero padding part of the name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  // The size is checked before each read, so the result can pass 1 MiB by up to 4095 bytes.
  while (data.size() < (1 << 20)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}
}  // namespace

util::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(
    const std::string& key, const SecondLaunch& launch,
    std::function<void(SecondLaunch)> on_second_launch) {
  socklen_t length = 0;
  sockaddr_un address = address_for(key, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(util::files::os_error_text(errno));
  // The bind itself decides who is the instance: the kernel gives the name to one socket, so two
  // launches at once cannot both succeed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    if (::listen(fd, 8) != 0) {
      int error = errno;
      ::close(fd);
      return util::fail(util::files::os_error_text(error));
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(fd, std::move(on_second_launch)));
  }
  int bind_error = errno;
  ::close(fd);
  if (bind_error != EADDRINUSE) return util::fail(util::files::os_error_text(bind_error));

  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return util::fail(util::files::os_error_text(errno));
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    int error = errno;
    ::close(client);
    return util::fail(util::files::os_error_text(error));
  }
  util::Json message = {{"args", launch.args}, {"cwd", launch.working_folder}};
  // The message has no end mark; closing the socket afterwards is what ends read_all on the other
  // side.
  bool sent = send_all(client, util::dump_compact(message));
  ::close(client);
  if (!sent) return util::fail("the running instance did not take the launch");
  // With -1 the constructor starts no thread and the destructor finds nothing to close.
  return std::unique_ptr<SingleInstance>(new SingleInstance(-1, nullptr));
}

SingleInstance::SingleInstance(int listen_fd, std::function<void(SecondLaunch)> handler)
    : listen_fd_(listen_fd), handler_(std::move(handler)) {
  if (listen_fd_ < 0) return;
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  thread_ = std::make_unique<std::thread>([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  if (thread_) {
    if (wake_fds_[1] >= 0) (void)::write(wake_fds_[1], "x", 1);
    thread_->join();
  }
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]})
    if (fd >= 0) ::close(fd);
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int ready = ::poll(fds, wake_fds_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string data = read_all(client);
    ::close(client);
    // Data that does not parse as an object leaves this empty, and the handler is still called.
    SecondLaunch launch;
    if (auto message = util::parse_json(data); message && message->is_object()) {
      if (auto args = message->find("args"); args != message->end() && args->is_array())
        for (const auto& arg : *args)
          if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
      if (const std::string* cwd = util::string_member(*message, "cwd")) launch.working_folder = *cwd;
    }
    // An exception escaping the thread's function would terminate the process.
    try {
      if (handler_) handler_(std::move(launch));
    } catch (const std::exception& e) {
      util::log::error("single_instance", "second launch handler failed: {}", e.what());
    }
  }
}

}  // namespace platform
