// One WhatsApp flush of 1,000 conversations with 50 messages each: the snapshot document built
// from the bridge's in-memory store and written on a fresh connection (build_payload_json and
// ingest_snapshot), against ingesting the same document, built once beforehand, on an open
// connection. Both run over a store that already holds the rows, as every flush after the first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "channels/whatsapp_store.h"
#include "platform/headless_shell.h"
#include "store/ingest.h"
#include "store/open.h"
#include "support/ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr int kConversations = 1000;
constexpr int kMessages = 50;

whatsapp::Store& filled_store() {
  static whatsapp::Store store = [] {
    whatsapp::Store s;
    whatsapp::set_own_number(s, "15550001111:1@s.whatsapp.net");
    for (int c = 0; c < kConversations; ++c) {
      std::string id = std::to_string(15551000000 + c) + "@s.whatsapp.net";
      util::Json messages = util::Json::array();
      for (int m = 0; m < kMessages; ++m)
        messages.push_back({{"id", "3EB0" + std::to_string(c) + "_" + std::to_string(m)},
                            {"senderId", m % 2 ? id : "15550001111@s.whatsapp.net"},
                            {"senderName", "Contact " + std::to_string(c)},
                            {"text", "message number " + std::to_string(m) + " of a benchmark run"},
                            {"timestamp", "2024-01-01T00:00:" + std::to_string(10 + m % 50) + "Z"},
                            {"isFromMe", m % 2 == 0}});
      whatsapp::upsert_conversation(
          s, {{"conversationId", id},
              {"name", "Contact " + std::to_string(c)},
              {"conversationType", "dm"},
              {"participants", {{{"id", id}, {"name", "Contact " + std::to_string(c)}}}},
              {"messages", messages}});
    }
    return s;
  }();
  return store;
}

void BM_flush(benchmark::State& state) {
  platform::HeadlessShell shell;
  for (auto _ : state) {
    util::Json document = whatsapp::build_payload_json(filled_store());
    whatsapp::ingest_snapshot(shell, document);
  }
}

void BM_baseline_ingest_prebuilt(benchmark::State& state) {
  util::Json document = whatsapp::build_payload_json(filled_store());
  auto db = local_state::init();
  for (auto _ : state) {
    auto result = local_state::ingest_zomet_json(*db, document);
    if (!result) state.SkipWithError(result.error().c_str());
  }
}

BENCHMARK(BM_flush)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_baseline_ingest_prebuilt)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  fs::path home = fs::temp_directory_path() / ("zomet-whatsapp-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  setenv("ZOMET_HOME", home.c_str(), 1);
  // The application keeps its own connection open; the rows are already there from a first flush.
  auto held = local_state::init();
  if (!held || !local_state::ingest_zomet_json(*held, whatsapp::build_payload_json(filled_store())))
    return 1;
  int status = bench_support::run_and_compare(
      argc, argv, {{"BM_flush/iterations:5", "BM_baseline_ingest_prebuilt/iterations:5", 1.5}});
  held = util::fail("closed");
  fs::remove_all(home);
  return status;
}
