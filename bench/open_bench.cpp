// Opening the store and loading the conversations document on a long-used store (10,000
// conversations with 5 participants each, 100,000 messages), each against a baseline in the same
// run: an opening against reading and parsing every participant list and against an opening of a
// 100-conversation store (an opening should barely grow with history); load_conversations against
// building the document alone, and load_conversations right after another program wrote to the
// store against the same call when nothing changed since the last one, and after a native
// messaging host's commit of one message (aim: at most 10 times that); the first screen at a
// start, before any document was built, against building the whole (aim: at most a fifth of it,
// so the page's first rows do not wait for the whole); an opening while another
// connection holds a write transaction against the same opening without it. It also prints where an
// opening's time goes, step by step, after an outside write and when nothing changed.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "app/load_conversations.h"
#include "fixtures/store_openings.h"
#include "platform/heap.h"
#include "store/conversations_document.h"
#include "store/identity.h"
#include "store/ingest.h"
#include "store/open.h"
#include "store/schema.h"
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

void use(Store& store) {
  setenv("ZOMET_HOME", store.home.c_str(), 1);
}

void make(Store& store, int conversations) {
  store.home = bench_support::make_zomet_home();
  bench_support::fill_store({.conversations = conversations});
  store.held = local_state::init(fixtures::process_openings());
}

void BM_init(benchmark::State& state) {
  use(g_large);
  for (auto _ : state) {
    auto db = local_state::init(fixtures::process_openings());
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}

// The same opening while another connection is in the middle of a write transaction (BEGIN
// IMMEDIATE and a row not yet committed), as during a large snapshot's ingest: an opening of an
// up-to-date store only reads, so it should not wait for the writer.
void BM_init_while_another_connection_writes(benchmark::State& state) {
  use(g_large);
  auto writer = util::sqlite::Database::open((g_large.home / "data" / "zomet.db").string(),
                                             SQLITE_OPEN_READWRITE);
  if (!writer) return state.SkipWithError(writer.error().c_str());
  if (auto begun = writer->exec(
          "BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('bench.writer', '1')");
      !begun)
    return state.SkipWithError(begun.error().c_str());
  for (auto _ : state) {
    auto db = local_state::init(fixtures::process_openings());
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
  (void)writer->exec("ROLLBACK");
}

void BM_init_small_store(benchmark::State& state) {
  use(g_small);
  for (auto _ : state) {
    auto db = local_state::init(fixtures::process_openings());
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
  app::ConversationsFeed feed(fixtures::process_openings());
  for (auto _ : state) {
    auto document = app::load_conversations(feed);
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

// The page's first screen at a start, before any document was built: a feed of its own each time.
void BM_first_screen_at_start(benchmark::State& state) {
  use(g_large);
  for (auto _ : state) {
    app::ConversationsFeed feed(fixtures::process_openings());
    auto part = app::load_newest_conversations(feed);
    if (!part) state.SkipWithError(part.error().c_str());
    benchmark::DoNotOptimize(part);
  }
}

// A write by a program that is not Zomet: a plain connection, not made by local_state::init,
// that leaves a person with a name that is only a phone number, for the next load to clear.
void write_from_outside(const Store& store) {
  auto outside = util::sqlite::Database::open((store.home / "data" / "zomet.db").string(),
                                              SQLITE_OPEN_READWRITE);
  if (!outside) throw std::runtime_error(outside.error());
  (void)outside->set_busy_timeout(5'000);
  if (auto written = outside->exec(
          "INSERT INTO people (id, display_name) VALUES ('person:outside', '5550100') "
          "ON CONFLICT(id) DO UPDATE SET display_name = '5550100'");
      !written)
    throw std::runtime_error(written.error());
}

bool outside_name_cleared(const Store& store) {
  auto db = util::sqlite::Database::open((store.home / "data" / "zomet.db").string(),
                                         SQLITE_OPEN_READONLY);
  auto name = db->prepare("SELECT display_name IS NULL FROM people WHERE id = 'person:outside'");
  return name && *name->step() && name->integer(0).value_or(0) == 1;
}

void BM_load_conversations_after_outside_write(benchmark::State& state) {
  use(g_large);
  app::ConversationsFeed feed(fixtures::process_openings());
  for (auto _ : state) {
    state.PauseTiming();
    write_from_outside(g_large);
    state.ResumeTiming();
    auto document = app::load_conversations(feed);
    if (!document) state.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
    state.PauseTiming();
    if (!outside_name_cleared(g_large)) state.SkipWithError("the outside write was not repaired");
    state.ResumeTiming();
  }
}

// Another process's commit of one new message to one conversation, as a native messaging host
// writes a browser's data frame: the snapshot ingest on a connection of its own.
void write_message_from_outside(int n) {
  auto outside = local_state::init(fixtures::process_openings());
  if (!outside) throw std::runtime_error(outside.error());
  std::string platform, conversation;
  {
    auto pick = outside->prepare(
        "SELECT platform, conversation_id FROM conversations ORDER BY last_activity_at DESC "
        "LIMIT 1 OFFSET 10");
    if (!pick || !*pick->step()) throw std::runtime_error("no conversation to write to");
    platform = *pick->text(0);
    conversation = *pick->text(1);
  }
  const std::string at = fmt::format("2030-01-01T00:{:02}:{:02}Z", n / 60 % 60, n % 60);
  util::Json snapshot = {
      {"platforms",
       {{platform,
         {{"conversations",
           util::Json::array(
               {{{"conversationId", conversation},
                 {"lastActivityAt", at},
                 {"messages", util::Json::array({{{"id", "outside-" + std::to_string(n)},
                                                  {"senderId", "someone"},
                                                  {"text", "a new message"},
                                                  {"timestamp", at}}})}}})}}}}}};
  if (auto written = local_state::ingest_zomet_json(*outside, snapshot); !written)
    throw std::runtime_error(written.error());
}

void BM_load_conversations_after_outside_message(benchmark::State& state) {
  use(g_large);
  app::ConversationsFeed feed(fixtures::process_openings());
  (void)app::load_conversations(feed);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_message_from_outside(++n);
    state.ResumeTiming();
    auto document = app::load_conversations(feed);
    if (!document) state.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
  }
}

// The steps of an opening, each timed on its own, in the order local_state::init runs them; the
// data fix stands with the migrations in init and is left out here, so the steps' sum is a little
// below an opening.
constexpr std::array<const char*, 7> kSteps = {
    "open and journal settings", "schema batch",       "migrations", "connection-id backfill",
    "participant backfill",      "opaque-name repair", "close"};
using StepTimes = std::array<double, kSteps.size()>;
StepTimes g_after_write{};
StepTimes g_unchanged{};

void time_opening_steps(benchmark::State& state, bool outside_write, StepTimes& average) {
  use(g_large);
  StepTimes totals{};
  const std::string path = (g_large.home / "data" / "zomet.db").string();
  for (auto _ : state) {
    if (outside_write) {
      state.PauseTiming();
      write_from_outside(g_large);
      state.ResumeTiming();
    }
    size_t step = 0;
    auto last = std::chrono::steady_clock::now();
    auto lap = [&] {
      auto now = std::chrono::steady_clock::now();
      totals[step++] += std::chrono::duration<double>(now - last).count();
      last = now;
    };
    {
      auto db = util::sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      (void)db->set_busy_timeout(15'000);
      (void)db->exec("PRAGMA journal_mode = WAL");
      (void)db->exec("PRAGMA synchronous = NORMAL");
      lap();
      (void)db->exec(local_state::schema::kTables);
      lap();
      for (const char* migration : local_state::schema::kMigrations) (void)db->exec(migration);
      lap();
      local_state::backfill_conversation_connection_ids(*db);
      lap();
      (void)local_state::backfill_conversation_participants(*db);
      lap();
      (void)local_state::repair_opaque_person_names(*db);
      lap();
    }
    lap();
  }
  for (size_t step = 0; step < kSteps.size(); ++step)
    average[step] = totals[step] / double(state.iterations());
}

void BM_opening_steps_after_outside_write(benchmark::State& state) {
  time_opening_steps(state, true, g_after_write);
}
void BM_opening_steps_unchanged(benchmark::State& state) {
  time_opening_steps(state, false, g_unchanged);
}

void print_steps(const char* title, const StepTimes& times) {
  double sum = 0;
  for (double time : times) sum += time;
  std::printf("opening steps on 10,000 conversations, %s: %.3f ms\n", title, sum * 1e3);
  for (size_t step = 0; step < kSteps.size(); ++step)
    std::printf("  %-28s %8.3f ms  %5.1f%%\n", kSteps[step], times[step] * 1e3,
                sum > 0 ? 100 * times[step] / sum : 0);
}

BENCHMARK(BM_init)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_init_while_another_connection_writes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_init_small_store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_and_parse_participants)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_conversations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_conversations_document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_screen_at_start)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_conversations_after_outside_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_conversations_after_outside_message)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opening_steps_after_outside_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opening_steps_unchanged)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The heap as the application sets it up.
  platform::keep_large_blocks_in_heap();
  make(g_large, 10'000);
  make(g_small, 100);
  int status = bench_support::run_and_compare(
      argc, argv,
      {{"BM_init", "BM_read_and_parse_participants", 1.5},
       {"BM_init", "BM_init_small_store", 2.0},
       {"BM_init_while_another_connection_writes", "BM_init", 1.5},
       {"BM_load_conversations", "BM_conversations_document", 1.5},
       {"BM_first_screen_at_start", "BM_conversations_document", 0.2},
       {"BM_load_conversations_after_outside_write", "BM_load_conversations", 0},
       {"BM_load_conversations_after_outside_message", "BM_load_conversations", 10.0}});
  print_steps("after an outside write", g_after_write);
  print_steps("nothing changed since the last opening", g_unchanged);
  for (Store* store : {&g_large, &g_small}) {
    store->held = util::fail("closed");
    fs::remove_all(store->home);
  }
  return status;
}
