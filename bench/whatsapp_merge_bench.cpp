// Merging a history of 20,000 messages of one conversation into the bridge's in-memory store, one
// message frame at a time (upsert_conversation), against appending the same messages to a JSON
// array, side by side in every iteration: a merge costs what its frame holds, not what the store
// already holds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channels/whatsapp_store.h"
#include "support/ratio.h"
#include "support/side_by_side.h"

namespace {

constexpr int kMessages = 20000;

const std::vector<util::Json>& messages() {
  static const std::vector<util::Json> list = [] {
    std::vector<util::Json> out;
    for (int m = 0; m < kMessages; ++m)
      out.push_back({{"id", "3EB0_" + std::to_string(m)},
                     {"text", "message number " + std::to_string(m)},
                     {"timestamp", "2024-01-01T00:00:00Z"}});
    return out;
  }();
  return list;
}

util::Status merge_history() {
  whatsapp::Store store;
  for (const util::Json& message : messages())
    whatsapp::upsert_conversation(store, {{"conversationId", "c@s.whatsapp.net"},
                                          {"messages", util::Json::array({message})}});
  benchmark::DoNotOptimize(store.conversations.size());
  return {};
}

util::Status append_plainly() {
  util::Json list = util::Json::array();
  for (const util::Json& message : messages()) {
    util::Json frame = {{"conversationId", "c@s.whatsapp.net"},
                        {"messages", util::Json::array({message})}};
    list.push_back(std::move(frame["messages"][0]));
  }
  benchmark::DoNotOptimize(list.size());
  return {};
}

std::vector<bench_support::TimedCall>& calls() {
  static std::vector<bench_support::TimedCall> all = {
      {"the same frames' messages appended to an array", append_plainly},
      {"upsert_conversation of each frame", merge_history},
  };
  return all;
}

void BM_merge(benchmark::State& state) {
  bench_support::run_side_by_side(state, calls());
}

BENCHMARK(BM_merge)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_support::print_comparison({calls()[1].name, calls()[0].name, 4.0}, calls()[1].seconds,
                                  calls()[0].seconds);
  return 0;
}
