// One running instance per user and Zomet folder. The first launch takes a lock file named after
// the folder (by its identity, not by the path that reached it) and listens on a local socket of
// the same name; a later launch finds the lock held, hands the running instance its arguments and
// working folder through the socket, and ends once the instance has confirmed that it took them.
// Needs no session bus.
//
// Both live in a folder only this user can enter: "zomet" in XDG_RUNTIME_DIR when that names an
// absolute path, else "zomet-{uid}" in the temporary folder, made with mode 0700. A folder under
// that name that belongs to another user (or is a link) stops the launch, so no other user can
// hold or take the name. The kernel lets the lock go when its holder ends, however it ends. Both
// ends still check the other's credentials.
//
// Two launches of one user whose environments name different such folders (a remote shell and
// the desktop session) claim different names; the instance therefore also holds a lock file
// inside the folder it runs on, kFolderLock, which stops a second instance there whatever name
// it claimed.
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

#include "util/folder.h"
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
// The lock file an instance holds inside the folder it runs on.
inline constexpr const char* kFolderLock = ".application.lock";

class SingleInstance {
 public:
  // Claims the instance named `key` for this user. The claim either holds the instance (later
  // launches reach `on_second_launch`, on a thread of the claim's own), or has handed `launch`
  // to the running instance of this user (handed_over()).
  // A running instance that answers that it is ending is waited for (a line on standard error
  // says so) until its name is free, at most kEndingWait; then this claim holds the instance.
  // With `folder` (the folder the instance runs on), a claim that gets the name also takes
  // kFolderLock in that folder and holds it as long as the name; an instance that runs there
  // under another name (it was started with another single-instance folder) keeps this claim
  // from holding the instance, as one that is just letting go of it does for at most a second.
  // Errors: the instance folder cannot serve: "The single-instance folder {folder} {why}; Zomet
  // does not start. Remove it, or set XDG_RUNTIME_DIR to a folder of your own."; an instance
  // holds the name but did not take the launch: "The running instance did not take the launch:
  // {why}"; an instance runs on `folder` under another name: "Zomet already runs on {folder},
  // started where the single-instance folder is not {instance folder} (another XDG_RUNTIME_DIR
  // or TMPDIR); this launch cannot hand over to it and does not start."; the folder's lock
  // cannot be taken: "The lock {folder}/{kFolderLock} cannot be taken: {why}; Zomet does not
  // start."
  static util::Result<std::unique_ptr<SingleInstance>> claim(
      const std::string& key, const SecondLaunch& launch,
      std::function<void(SecondLaunch)> on_second_launch,
      const std::optional<std::filesystem::path>& folder = std::nullopt);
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

  // The socket of the instance named `key` (its folder made when missing); its lock file is the
  // same path with ".lock" in place of ".sock". Error: as claim's for the folder.
  static util::Result<std::filesystem::path> socket_path(const std::string& key);

 private:
  SingleInstance(util::folder::FileLock lock, std::optional<util::folder::FileLock> folder_lock,
                 std::filesystem::path socket, int listen_fd, const int wake_fds[2],
                 std::function<void(SecondLaunch)> handler);
  SingleInstance() : handed_over_(true) {}
  // The instance, holding `lock` (and `folder_lock`), listening on `socket` when it can.
  static std::unique_ptr<SingleInstance> listen_as_instance(
      util::folder::FileLock lock, std::optional<util::folder::FileLock> folder_lock,
      const std::filesystem::path& socket, std::function<void(SecondLaunch)> handler);
  void serve();
  void take(int fd, const std::string& data);

  std::optional<util::folder::FileLock> lock_;
  // Declared after lock_, so it is let go first: a launch that gets the name finds the folder
  // free.
  std::optional<util::folder::FileLock> folder_lock_;
  std::filesystem::path socket_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  bool handed_over_ = false;
  std::function<void(SecondLaunch)> handler_;
  // Held while a launch is handed to the handler and acknowledged, and to set ending_.
  std::mutex taking_;
  bool ending_ = false;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace platform
