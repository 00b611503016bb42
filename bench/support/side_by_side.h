// Calls measured side by side: each iteration of one benchmark makes every call once, in order,
// so a machine whose speed drifts (other work starting or ending) slows them alike, and their
// ratios hold however busy it is.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace bench_support {

struct TimedCall {
  std::string name;
  std::function<util::Status()> run;
  // Done before each run, outside its time (a fresh store to write into, say).
  std::function<void()> before = [] {};
  // The mean time of one run, once the benchmark has ended.
  double seconds = 0;
};

// The body of such a benchmark. The first iteration only warms the caches and is not counted;
// a call that fails ends the benchmark with its error.
inline void run_side_by_side(benchmark::State& state, std::vector<TimedCall>& calls) {
  int64_t counted = -1;
  for (auto _ : state) {
    for (TimedCall& call : calls) {
      call.before();
      const auto start = std::chrono::steady_clock::now();
      if (auto done = call.run(); !done) return state.SkipWithError(done.error().c_str());
      if (counted >= 0)
        call.seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ++counted;
  }
  for (TimedCall& call : calls) call.seconds /= static_cast<double>(counted > 0 ? counted : 1);
}

}  // namespace bench_support
