// zomet-instance-client: a local process that speaks to a running instance's socket directly, or
// takes its name first, as any process on the machine can. Tests run it as another user to prove
// that no other user reaches or holds the instance.
//
//   zomet-instance-client send PATH MESSAGE
//     Connects to the socket PATH, sends MESSAGE and a line end, ends its sending, and prints
//     what came back within 3 s: "taken" (the instance's acknowledgement), "closed" (the
//     instance ended the connection without it), "silent" (nothing) or "unreachable: {error}".
//   zomet-instance-client hold PATH
//     Makes the socket's folder (mode 0700) when it is missing, binds PATH and listens, prints
//     "holding" or "refused: {error}", and holds the name until its standard input ends.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "send" && argc == 4) || (mode == "hold" && argc == 3))) {
    std::fputs("usage: zomet-instance-client send PATH MESSAGE | hold PATH\n", stderr);
    return 2;
  }
  const std::string path = argv[2];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (mode == "hold") {
    const std::string folder = path.substr(0, path.rfind('/'));
    (void)::mkdir(folder.c_str(), 0700);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
      std::printf("refused: %s\n", std::strerror(errno));
      return 0;
    }
    std::puts("holding");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  const std::string line = std::string(argv[3]) + "\n";
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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
