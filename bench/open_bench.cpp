// Opening the store and loading the conversations document on a long-used store (10,000
// conversations with 5 participants each, 100,000 messages), each against a baseline in the same
// run: an opening against reading and parsing every participant list and against an opening of a
// 100-conversation store (an opening should barely grow with history); load_conversations against
// building the document alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/load_conversations.h"
#include "store/conversations_document.h"
#include "store/open.h"
#include "support/ratio.h"
#include "support/store_fixture.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;

struct Store {
  fs::path home;
  // The application keeps its own connection open, so an opening never pays for the last
  // connection's close (a full checkpoint) as it would in an otherwise idle process.
  util::Result<local_state::Connection> held = util::fail("not open");
};

Store g_large;
Store g_small;

void use(Store& store) { setenv("ZOMET_HOME", store.home.c_str(), 1); }

void make(Store& store, int conversations) {
  store.home = bench_support::make_zomet_home();
  bench_support::fill_store({.conversations = conversations});
  store.held = local_state::init();
}

void BM_init(benchmark::State& state) {
  use(g_large);
  for (auto _ : state) {
    auto db = local_state::init();
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}

void BM_init_small_store(benchmark::State& state) {
  use(g_small);
  for (auto _ : state) {
    auto db = local_state::init();
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}

void BM_read_and_parse_participants(benchmark::State& state) {
  use(g_large);
  auto& db = *g_large.held;
  for (auto _ : state) {
    auto select = db.prepare("SELECT participants_json FROM conversations");
    size_t elements = 0;
    while (*select->step()) elements += util::Json::parse(*select->text(0)).size();
    benchmark::DoNotOptimize(elements);
  }
}

void BM_load_conversations(benchmark::State& state) {
  use(g_large);
  for (auto _ : state) {
    auto document = app::load_conversations();
    if (!document) state.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
  }
}

void BM_conversations_document(benchmark::State& state) {
  use(g_large);
  for (auto _ : state) {
    auto document = local_state::db_zomet_data_json(*g_large.held);
    if (!document) state.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
  }
}

BENCHMARK(BM_init)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_init_small_store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_and_parse_participants)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_conversations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_conversations_document)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  make(g_large, 10'000);
  make(g_small, 100);
  int status = bench_support::run_and_compare(argc, argv,
                                              {{"BM_init", "BM_read_and_parse_participants", 1.5},
                                               {"BM_init", "BM_init_small_store", 2.0},
                                               {"BM_load_conversations", "BM_conversations_document", 1.5}});
  for (Store* store : {&g_large, &g_small}) {
    store->held = util::fail("closed");
    fs::remove_all(store->home);
  }
  return status;
}
