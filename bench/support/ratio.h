// Runs the registered benchmarks and prints, for each (subject, baseline) pair, both times and
// their ratio, so a result reads the same on a fast machine and a slow one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench_support {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        seconds_[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }
  double time(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// pairs: {subject benchmark name, baseline benchmark name, the aim for subject / baseline, or 0
// for a comparison without an aim}.
struct Pair {
  std::string subject;
  std::string baseline;
  double aim;
};

// One line: both times (in seconds), their ratio and whether it meets the pair's aim.
inline void print_comparison(const Pair& pair, double subject, double baseline) {
  if (subject <= 0 || baseline <= 0) return;
  double ratio = subject / baseline;
  if (pair.aim <= 0) {
    std::printf("%s: %.3f ms, baseline %s: %.3f ms, ratio %.2f (no aim)\n", pair.subject.c_str(),
                subject * 1e3, pair.baseline.c_str(), baseline * 1e3, ratio);
    return;
  }
  std::printf("%s: %.3f ms, baseline %s: %.3f ms, ratio %.2f (aim: at most %.1f) %s\n",
              pair.subject.c_str(), subject * 1e3, pair.baseline.c_str(), baseline * 1e3, ratio,
              pair.aim, ratio <= pair.aim ? "met" : "NOT MET");
}

// One line for a figure with a bound of its own rather than a baseline: the figure, the aim and
// whether it is met, in the words of print_comparison.
inline void print_bound(const std::string& what, double value, const std::string& unit,
                        double at_most) {
  std::printf("%s: %.1f %s (aim: at most %.1f %s) %s\n", what.c_str(), value, unit.c_str(), at_most,
              unit.c_str(), value <= at_most ? "met" : "NOT MET");
}

inline int run_and_compare(int argc, char** argv, const std::vector<Pair>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Pair& pair : pairs)
    print_comparison(pair, reporter.time(pair.subject), reporter.time(pair.baseline));
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
