// The People view's calls on a large store (10,000 conversations, about 43,000 people, groups of
// up to 250): the listing with its counts as the view asks for it, and the merge box's
// suggestions, each against a plain read of every row and column of the people and handles
// tables in the same iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/large_store.h"
#include "fixtures/store_openings.h"
#include "store/merges.h"
#include "store/open.h"
#include "store/people.h"
#include "support/ratio.h"
#include "support/side_by_side.h"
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

// The calls measured, each against the plain read.
std::vector<bench_support::TimedCall>& calls() {
  static std::vector<bench_support::TimedCall> all = {
      {"plain read of people and handles",
       [] {
         size_t bytes = read_all(*g_db, "SELECT * FROM people") +
                        read_all(*g_db, "SELECT * FROM person_handles");
         benchmark::DoNotOptimize(bytes);
         return util::Status{};
       }},
      {"db_list_people",
       [] {
         return local_state::commands::db_list_people(*g_db, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt)
             .map([](auto&&) {});
       }},
      {"db_list_people all",
       [] {
         return local_state::commands::db_list_people(*g_db, 2000, std::string("all"), std::nullopt,
                                                      std::nullopt)
             .map([](auto&&) {});
       }},
      {"list_merge_suggestions",
       [] { return local_state::commands::list_merge_suggestions(*g_db).map([](auto&&) {}); }},
  };
  return all;
}

// Each iteration makes every call once, the plain read first.
void BM_people_calls(benchmark::State& state) {
  bench_support::run_side_by_side(state, calls());
}

BENCHMARK(BM_people_calls)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  g_home = bench_support::make_zomet_home();
  fixtures::install_large_store(g_home);
  g_db = local_state::init(fixtures::process_openings());
  if (!g_db) throw std::runtime_error(g_db.error());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bench_support::TimedCall& plain = calls().front();
  for (size_t i = 1; i < calls().size(); ++i)
    bench_support::print_comparison({calls()[i].name, plain.name, 3.0}, calls()[i].seconds,
                                    plain.seconds);
  g_db = util::fail("closed");
  fs::remove_all(g_home);
  return 0;
}
