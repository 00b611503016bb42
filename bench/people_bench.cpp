// The People view's calls on a large store (10,000 conversations, about 43,000 people, groups of
// up to 250): the listing with its counts as the view asks for it, and the merge box's
// suggestions, each against a plain read of every row and column of the people and handles
// tables in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fixtures/large_store.h"
#include "store/merges.h"
#include "store/open.h"
#include "store/people.h"
#include "support/ratio.h"
#include "support/store_fixture.h"

namespace {

namespace fs = std::filesystem;

fs::path g_home;
util::Result<local_state::Connection> g_db = util::fail("not open");

// Every cell of every row, as text where it is one, so nothing of the tables is skipped.
size_t read_all(local_state::Connection& db, const char* sql) {
  auto select = db.prepare(sql);
  if (!select) throw std::runtime_error(select.error());
  size_t bytes = 0;
  while (*select->step()) {
    const int columns = select->column_count();
    for (int c = 0; c < columns; ++c)
      if (auto cell = select->optional_text(c); cell && *cell) bytes += (*cell)->size();
  }
  return bytes;
}

void BM_read_people_and_handles(benchmark::State& state) {
  for (auto _ : state) {
    size_t bytes = read_all(*g_db, "SELECT * FROM people") + read_all(*g_db, "SELECT * FROM person_handles");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_db_list_people(benchmark::State& state) {
  for (auto _ : state) {
    auto listed = local_state::commands::db_list_people(*g_db, std::nullopt, std::nullopt);
    if (!listed) state.SkipWithError(listed.error().c_str());
    benchmark::DoNotOptimize(listed);
  }
}

void BM_db_list_people_all(benchmark::State& state) {
  for (auto _ : state) {
    auto listed = local_state::commands::db_list_people(*g_db, 2000, std::string("all"));
    if (!listed) state.SkipWithError(listed.error().c_str());
    benchmark::DoNotOptimize(listed);
  }
}

void BM_list_merge_suggestions(benchmark::State& state) {
  for (auto _ : state) {
    auto listed = local_state::commands::list_merge_suggestions(*g_db);
    if (!listed) state.SkipWithError(listed.error().c_str());
    benchmark::DoNotOptimize(listed);
  }
}

BENCHMARK(BM_read_people_and_handles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_db_list_people)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_db_list_people_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_merge_suggestions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_home = bench_support::make_zomet_home();
  fixtures::install_large_store(g_home);
  g_db = local_state::init();
  if (!g_db) throw std::runtime_error(g_db.error());
  int status = bench_support::run_and_compare(
      argc, argv,
      {{"BM_db_list_people", "BM_read_people_and_handles", 3.0},
       {"BM_db_list_people_all", "BM_read_people_and_handles", 3.0},
       {"BM_list_merge_suggestions", "BM_read_people_and_handles", 3.0}});
  g_db = util::fail("closed");
  fs::remove_all(g_home);
  return status;
}
