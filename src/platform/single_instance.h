// One running instance per user and Zomet folder. The first launch claims a local socket named
// after both; a later launch finds it taken, hands the running instance its arguments and working
// folder, and ends once the instance has confirmed that it took them. Needs no session bus.
//
// The socket is in the abstract namespace (nothing left behind after a crash, no runtime folder
// needed), which has no file permissions, so both ends check the other's credentials: the
// instance serves only connections of its own user, and a launch hands over only to an instance
// of its own user.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace platform {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_folder;
};

// A hand-over is one line of compact JSON, {"args": [...], "cwd": "..."}, ended by a line end
// or by the end of the launch's sending, of at most kMaxLaunchMessage bytes and within
// kLaunchReadDeadline of connecting; the instance answers the byte kLaunchTaken once it took it.
inline constexpr size_t kMaxLaunchMessage = 64 * 1024;
inline constexpr std::chrono::milliseconds kLaunchReadDeadline{1000};
inline constexpr char kLaunchTaken = '\x06';

class SingleInstance {
 public:
  // Claims the instance named `key` for this user. The claim either holds the instance (later
  // launches reach `on_second_launch`, on a thread of the claim's own), or has handed `launch`
  // to the running instance of this user (handed_over()), or could do neither because the name
  // cannot serve here (unguarded(): a socket failure, or a process of another user holds the
  // name); then the caller starts without a guard.
  // Error: an instance of this user holds the name but did not take the launch:
  // "The running instance did not take the launch: {why}".
  static util::Result<std::unique_ptr<SingleInstance>> claim(
      const std::string& key, const SecondLaunch& launch,
      std::function<void(SecondLaunch)> on_second_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool handed_over() const { return handed_over_; }
  // Why there is no guard, when there is none and nothing was handed over.
  const std::optional<std::string>& unguarded() const { return unguarded_; }

  // The abstract socket's name for `key` and this user, without its leading NUL byte.
  static std::string socket_name(const std::string& key);

 private:
  SingleInstance(int listen_fd, const int wake_fds[2], std::function<void(SecondLaunch)> handler);
  explicit SingleInstance(bool handed_over, std::optional<std::string> unguarded);
  void serve();

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  bool handed_over_ = false;
  std::optional<std::string> unguarded_;
  std::function<void(SecondLaunch)> handler_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace platform
