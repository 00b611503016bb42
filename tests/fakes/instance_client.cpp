// zomet-instance-client: a local process that speaks to a running instance's socket directly, as
// any process on the machine can. Tests run it as another user to prove the instance refuses it.
//
//   zomet-instance-client NAME MESSAGE
//
// Connects to the abstract socket NAME, sends MESSAGE and a line end, ends its sending, and
// prints what came back within 3 s: "taken" (the instance's acknowledgement), "closed" (the
// instance ended the connection without it), "silent" (nothing) or "unreachable: {error}".
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zomet-instance-client NAME MESSAGE\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  const std::string line = std::string(argv[2]) + "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    std::printf("unreachable: %s\n", std::strerror(errno));
    return 0;
  }
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  (void)::shutdown(fd, SHUT_WR);
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 3000) <= 0) {
    std::puts("silent");
    return 0;
  }
  char answer = 0;
  std::puts(::recv(fd, &answer, 1, 0) == 1 && answer == '\x06' ? "taken" : "closed");
  return 0;
}
