// A fake `osascript` first on PATH: it keeps each argument of its last run byte for byte (line
// breaks included) and plays back the exit status, standard error and output volume it was given.
// Header-only, so tests include it without a build rule.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_programs.h"

namespace fakes {

class FakeOsascript {
 public:
  // Puts `folder` first on PATH and installs a fake that succeeds silently.
  explicit FakeOsascript(const std::filesystem::path& folder) : folder_(folder), path_(folder) {
    plays(0, "");
  }

  // The next runs end with `status` after writing `error` to standard error, after `flood`
  // bytes on each of standard output and standard error; with `hang` they never end.
  void plays(int status, const std::string& error, size_t flood = 0, bool hang = false) {
    std::ofstream(folder_ / "osascript.err", std::ios::binary) << error;
    const std::string dir = folder_.string();
    std::ofstream script(folder_ / "osascript");
    script << "#!/bin/sh\n"
           << "rm -f '" << dir << "'/osascript.arg.* '" << dir << "/osascript.argc'\n"
           << "i=0\n"
           << "for a in \"$@\"; do printf '%s' \"$a\" > '" << dir
           << "'/osascript.arg.$i; i=$((i+1)); done\n"
           << "echo $i > '" << dir << "/osascript.argc'\n";
    if (flood > 0) {
      script << "head -c " << flood << " /dev/zero | tr '\\0' o\n"
             << "head -c " << flood << " /dev/zero | tr '\\0' e >&2\n";
    }
    script << "cat '" << dir << "/osascript.err' >&2\n";
    if (hang) script << "exec sleep 600\n";
    script << "exit " << status << "\n";
    script.close();
    if (::chmod((folder_ / "osascript").c_str(), 0755) != 0)
      throw std::runtime_error("chmod failed");
  }

  // The arguments of the last run, without the program name; nothing when it has not run.
  std::optional<std::vector<std::string>> last_args() const {
    std::ifstream count_file(folder_ / "osascript.argc");
    size_t count = 0;
    if (!(count_file >> count)) return std::nullopt;
    std::vector<std::string> args;
    for (size_t i = 0; i < count; ++i) {
      std::ifstream arg(folder_ / ("osascript.arg." + std::to_string(i)), std::ios::binary);
      args.emplace_back(std::istreambuf_iterator<char>(arg), std::istreambuf_iterator<char>());
    }
    return args;
  }

 private:
  std::filesystem::path folder_;
  testing_support::FakePrograms path_;
};

}  // namespace fakes
