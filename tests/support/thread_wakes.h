// How often the threads of this process slept and woke again. A thread that blocks (a wait on a
// condition variable, a poll, a sleep) makes one voluntary context switch when it does; the kernel
// counts them per thread in /proc/self/task/<tid>/status.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace testing_support {

// Voluntary context switches of each thread of this process but the calling one, by thread id.
inline std::map<std::string, long> voluntary_switches() {
  const std::string self = std::to_string(::gettid());
  std::map<std::string, long> switches;
  for (const std::filesystem::directory_entry& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = task.path().filename().string();
    if (tid == self) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      if (line.starts_with(kKey)) switches[tid] = std::stol(line.substr(kKey.size()));
    }
  }
  return switches;
}

}  // namespace testing_support
