/*
 * Puts a folder of recording scripts on PATH and waits for the file in which a script leaves its
 * arguments. Script and reader meet only in that file: its appearance means that a run is
 * recorded.
 */
#include "support/fake_programs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/files.h"

namespace testing_support {
namespace fs = std::filesystem;

FakePrograms::FakePrograms(const fs::path& folder, bool only_these) : folder_(folder) {
  fs::create_directories(folder_);
  if (const char* old = std::getenv("PATH")) old_path_ = old;
  std::string path = folder_.string();
  if (!only_these && old_path_) path += ":" + *old_path_;
  setenv("PATH", path.c_str(), 1);
}

FakePrograms::~FakePrograms() {
  // A PATH that was unset is unset again, which differs from an empty one.
  if (old_path_)
    setenv("PATH", old_path_->c_str(), 1);
  else
    unsetenv("PATH");
}

void FakePrograms::add_recorder(const std::string& name) {
  fs::path script = folder_ / name;
  fs::path args = folder_ / (name + ".args");
  // Arguments go to a temporary file that is then renamed, so the reader never finds half a list.
  // The full path of mv matters when PATH holds this folder alone.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args.string()
                        << ".tmp'\n"
                        << "/bin/mv '" << args.string() << ".tmp' '" << args.string() << "'\n";
  if (::chmod(script.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
}

std::vector<std::string> FakePrograms::wait_for_args(const std::string& name,
                                                     std::chrono::milliseconds timeout) {
  fs::path args = folder_ / (name + ".args");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(args) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> out;
  auto text = util::files::read_text(args, util::files::FileKind::document);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace testing_support
