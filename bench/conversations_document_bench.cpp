// The conversations document is built at start and after every background ingest. This measures
// db_zomet_data_json on a store of 1,000 conversations with 500 messages each against a baseline
// in the same iterations: the same message rows selected with one plain prepared statement and
// each written as a compact JSON object. It prints both mean times and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "fixtures/store_openings.h"
#include "platform/heap.h"
#include "store/conversations_document.h"
#include "store/open.h"
#include "support/ratio.h"
#include "util/json.h"

namespace {

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 500;

std::filesystem::path g_home;

local_state::Connection open_or_die() {
  auto db = local_state::init(fixtures::process_openings());
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

void fill_store() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zomet-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  g_home = pattern;
  setenv("ZOMET_HOME", g_home.c_str(), 1);
  auto db = open_or_die();
  auto fill = db.exec(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kConversations) +
      ") INSERT INTO conversations (platform, conversation_id, name, last_activity_at, "
      "unread_count, "
      "participants_json, last_message_text) "
      "SELECT CASE i % 3 WHEN 0 THEN 'slack' WHEN 1 THEN 'whatsapp' ELSE 'x' END, 'conv-' || i, "
      "'Group ' || i, "
      "printf('2024-05-01T10:%04d:00Z', i), i % 4, "
      "'[{\"id\":\"u1\",\"name\":\"Ann Lee\"},{\"id\":\"u2\",\"name\":\"Bo Yi\"}]', 'see you' FROM "
      "n;"
      "WITH RECURSIVE m(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM m WHERE j < " +
      std::to_string(kMessagesEach) +
      ") INSERT INTO messages (platform, conversation_id, message_id, sender_id, sender_name, "
      "text, timestamp, "
      "type, is_from_me, reply_to_id, reactions_json) "
      "SELECT c.platform, c.conversation_id, 'msg-' || m.j, CASE m.j % 2 WHEN 0 THEN 'me' ELSE "
      "'u1' END, "
      "CASE m.j % 2 WHEN 0 THEN NULL ELSE 'Ann Lee' END, 'A message of ordinary length, number ' "
      "|| m.j, "
      "printf('2024-04-%02dT%02d:%02d:00Z', 1 + m.j / 100, (m.j / 60) % 24, m.j % 60), 'text', m.j "
      "% 2 = 0, "
      "CASE WHEN m.j % 10 = 0 THEN 'msg-' || (m.j - 1) END, CASE WHEN m.j % 7 = 0 THEN "
      "'[{\"emoji\":\"+1\"}]' END "
      "FROM conversations c CROSS JOIN m ORDER BY c.rowid, m.j;"
      "COMMIT;");
  if (!fill) throw std::runtime_error(fill.error());
}

// The plain select, one JSON object written per row; answers the number of rows.
size_t plain_select_to_json(util::sqlite::Statement& statement) {
  const char* keys[] = {"id",   "senderId", "senderName", "text",     "timestamp",
                        "type", "isFromMe", "replyTo",    "reactions"};
  std::string out;
  (void)statement.bind();
  size_t rows = 0;
  while (*statement.step()) {
    util::Json object = util::Json::object();
    for (int column = 0; column < 9; ++column) {
      if (statement.is_null(column)) continue;
      if (column == 6)
        object[keys[column]] = *statement.integer(column) != 0;
      else
        object[keys[column]] = *statement.text(column);
    }
    out += util::dump_compact(object);
    ++rows;
  }
  benchmark::DoNotOptimize(out);
  return rows;
}

double g_baseline_seconds = 0;
double g_document_seconds = 0;

// Each iteration builds the document and runs the plain select once, one after the other, so the
// two are measured side by side in time: a machine whose speed drifts slows both alike.
void BM_document_beside_plain_select(benchmark::State& state) {
  auto db = open_or_die();
  auto statement = db.prepare(
      "SELECT message_id, sender_id, sender_name, text, timestamp, type, is_from_me, reply_to_id, "
      "reactions_json "
      "FROM messages");
  if (!statement) throw std::runtime_error(statement.error());
  auto seconds_of = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    g_baseline_seconds += seconds_of([&] {
      if (plain_select_to_json(*statement) != static_cast<size_t>(kConversations) * kMessagesEach)
        state.SkipWithError("wrong row count");
    });
    g_document_seconds += seconds_of([&] {
      auto text = local_state::db_zomet_data_json(db);
      if (!text) state.SkipWithError(text.error().c_str());
      benchmark::DoNotOptimize(text);
    });
  }
  g_baseline_seconds /= static_cast<double>(state.iterations());
  g_document_seconds /= static_cast<double>(state.iterations());
}

BENCHMARK(BM_document_beside_plain_select)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  // The heap as the application sets it up.
  platform::keep_large_blocks_in_heap();
  benchmark::Initialize(&argc, argv);
  fill_store();
  benchmark::RunSpecifiedBenchmarks();
  bench_support::print_comparison(
      {"db_zomet_data_json", "plain select, one JSON object per row", 2.0}, g_document_seconds,
      g_baseline_seconds);
  std::error_code ignored;
  std::filesystem::remove_all(g_home, ignored);
  benchmark::Shutdown();
  return 0;
}
