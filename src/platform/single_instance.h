// One running instance per user and Zomet folder. The first launch claims a local socket named
// after both; a later launch finds it taken, hands the running instance its arguments and working
// folder, and ends. Needs no session bus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace platform {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_folder;
};

class SingleInstance {
 public:
  // Claims the instance named `key`. Answers the claim, or nothing when another process holds it
  // (which has then been handed `launch`). `on_second_launch` runs on a thread of the claim's own.
  static util::Result<std::unique_ptr<SingleInstance>> claim(
      const std::string& key, const SecondLaunch& launch,
      std::function<void(SecondLaunch)> on_second_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether claim() found another instance; then this object holds nothing.
  bool handed_over() const { return listen_fd_ < 0; }

 private:
  SingleInstance(int listen_fd, std::function<void(SecondLaunch)> handler);
  void serve();

  int listen_fd_;
  int wake_fds_[2] = {-1, -1};
  std::function<void(SecondLaunch)> handler_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace platform
