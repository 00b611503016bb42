// One running instance per user and Zomet folder. The first launch claims a local socket named
// after both (the folder by its identity, not by the path that reached it); a later launch finds it
// taken, hands the running instance its arguments and working folder, and ends once the instance
// has confirmed that it took them. Needs no session bus.
//
// The socket is in the abstract namespace (nothing left behind after a crash, no runtime folder
// needed), which has no file permissions, so both ends check the other's credentials: the
// instance serves only connections of its own user, and a launch hands over only to an instance
// of its own user.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
// kLaunchReadDeadline of connecting; the instance answers the byte kLaunchTaken once it queued
// the launch, or kInstanceEnding when it is ending and takes no launch any more.
inline constexpr size_t kMaxLaunchMessage = 64 * 1024;
inline constexpr std::chrono::milliseconds kLaunchReadDeadline{1000};
inline constexpr char kLaunchTaken = '\x06';
inline constexpr char kInstanceEnding = '\x15';
// How long a launch that met an ending instance waits for its name to become free.
inline constexpr std::chrono::seconds kEndingWait{90};

class SingleInstance {
 public:
  // Claims the instance named `key` for this user. The claim either holds the instance (later
  // launches reach `on_second_launch`, on a thread of the claim's own), or has handed `launch`
  // to the running instance of this user (handed_over()), or could do neither because the name
  // cannot serve here (unguarded(): a socket failure, or a process of another user holds the
  // name); then the caller starts without a guard.
  // A running instance that answers that it is ending is waited for (a line on standard error
  // says so) until its name is free, at most kEndingWait; then this claim holds the instance.
  // Error: an instance of this user holds the name but did not take the launch:
  // "The running instance did not take the launch: {why}".
  static util::Result<std::unique_ptr<SingleInstance>> claim(
      const std::string& key, const SecondLaunch& launch,
      std::function<void(SecondLaunch)> on_second_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool handed_over() const { return handed_over_; }

  // From now on, launches are answered that this instance is ending and are not taken; the name
  // stays held until this object is destroyed, so no other instance starts meanwhile. A launch
  // whose handler is running when this is called is taken first.
  void begin_ending();

  // The key of a Zomet folder: its identity (device and inode of the opened folder), so every
  // path that reaches the same folder (a bind mount, a symlink, its new name after a rename)
  // names the same instance. A folder that cannot be opened falls back to its resolved absolute
  // path (symlinks, "." and ".." and a final "/" resolved; for a path not yet created, its
  // existing part resolved and the rest appended).
  static std::string folder_key(const std::filesystem::path& folder);
  // Why there is no guard, when there is none and nothing was handed over.
  const std::optional<std::string>& unguarded() const { return unguarded_; }

  // The abstract socket's name for `key` and this user, without its leading NUL byte.
  static std::string socket_name(const std::string& key);

 private:
  SingleInstance(int listen_fd, const int wake_fds[2], std::function<void(SecondLaunch)> handler);
  explicit SingleInstance(bool handed_over, std::optional<std::string> unguarded);
  void serve();
  void take(int fd, const std::string& data);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  bool handed_over_ = false;
  std::optional<std::string> unguarded_;
  std::function<void(SecondLaunch)> handler_;
  // Held while a launch is handed to the handler and acknowledged, and to set ending_.
  std::mutex taking_;
  bool ending_ = false;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace platform
