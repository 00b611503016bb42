// The cost of starting the native messaging host (the browser starts one per connection): hello,
// ping and the end of input through the real `zomet --native-messaging`, against starting the
// sqlite3 shell on an in-memory database the same number of times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "bridge/frames.h"
#include "platform/process.h"
#include "support/ratio.h"

namespace {

constexpr int kStarts = 20;

void BM_sqlite3_shell_start(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < kStarts; ++i) {
      auto run =
          platform::run_program({"sqlite3", ":memory:", ".quit"}, "", std::chrono::seconds(30));
      if (!run || !run->status.success()) return state.SkipWithError("sqlite3 did not run");
    }
}

void BM_host_start(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zomet-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return state.SkipWithError("no temporary folder");
  const std::string input =
      native_messaging::encode_frame({{"type", "hello"}, {"profileId", "Default"}}) +
      native_messaging::encode_frame({{"type", "ping"}});
  for (auto _ : state)
    for (int i = 0; i < kStarts; ++i) {
      auto run = platform::run_program({ZOMET_EXE, "--native-messaging"}, input,
                                       std::chrono::seconds(30), {{"ZOMET_HOME", pattern}});
      if (!run || !run->status.success() || run->out.find("pong") == std::string::npos)
        return state.SkipWithError("the host did not answer");
    }
  std::filesystem::remove_all(pattern);
}

BENCHMARK(BM_sqlite3_shell_start)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_host_start)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // A benchmark with a fixed number of iterations reports under its name with "/iterations:3".
  return bench_support::run_and_compare(
      argc, argv, {{"BM_host_start/iterations:3", "BM_sqlite3_shell_start/iterations:3", 2.0}});
}
