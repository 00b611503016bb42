// Merging a history of 20,000 messages of one conversation into the bridge's in-memory store, one
// message frame at a time (upsert_conversation), against appending the same messages to a JSON
// array: a merge costs what its frame holds, not what the store already holds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channels/whatsapp_store.h"
#include "support/ratio.h"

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

void BM_merge_history(benchmark::State& state) {
  for (auto _ : state) {
    whatsapp::Store store;
    for (const util::Json& message : messages())
      whatsapp::upsert_conversation(
          store, {{"conversationId", "c@s.whatsapp.net"}, {"messages", util::Json::array({message})}});
    benchmark::DoNotOptimize(store.conversations.size());
  }
}

void BM_baseline_append(benchmark::State& state) {
  for (auto _ : state) {
    util::Json list = util::Json::array();
    for (const util::Json& message : messages()) {
      util::Json frame = {{"conversationId", "c@s.whatsapp.net"},
                          {"messages", util::Json::array({message})}};
      list.push_back(frame["messages"][0]);
    }
    benchmark::DoNotOptimize(list.size());
  }
}

BENCHMARK(BM_merge_history)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_baseline_append)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_and_compare(
      argc, argv, {{"BM_merge_history/iterations:5", "BM_baseline_append/iterations:5", 4.0}});
}
