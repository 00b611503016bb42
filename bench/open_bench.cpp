// Opening the store as it grows: local_state::init on 10,000 conversations with 5 participants
// each and 100,000 messages, against reading and parsing every participant list.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/open.h"
#include "support/ratio.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;

void build_store() {
  auto db = local_state::init();
  if (!db) std::abort();
  auto tx = util::sqlite::WriteTransaction::begin(*db);
  auto conversation = db->prepare(
      "INSERT INTO conversations (platform, conversation_id, account_id, name, participants_json) "
      "VALUES ('slack', ?1, 'T1', ?2, ?3)");
  auto message = db->prepare(
      "INSERT INTO messages (platform, conversation_id, message_id, account_id, sender_id, "
      "sender_name, text, timestamp) VALUES ('slack', ?1, ?2, 'T1', ?3, ?4, ?5, ?6)");
  auto person = db->prepare("INSERT INTO people (id, display_name) VALUES (?1, ?2)");
  for (int c = 0; c < 10'000; ++c) {
    util::Json participants = util::Json::array();
    for (int p = 0; p < 5; ++p) {
      std::string id = "U" + std::to_string(c * 5 + p);
      participants.push_back({{"id", id}, {"name", "Person " + id}});
      (void)person->bind("person:" + id, "Person " + id).and_then([&] { return person->run(); });
    }
    std::string cid = "C" + std::to_string(c);
    (void)conversation->bind(cid, "Conversation " + cid, util::dump_compact(participants))
        .and_then([&] { return conversation->run(); });
    for (int m = 0; m < 10; ++m) {
      std::string sender = "U" + std::to_string(c * 5 + m % 5);
      (void)message->bind(cid, cid + "-" + std::to_string(m), sender, "Person " + sender,
                          "message text " + std::to_string(m), "2024-01-01T00:00:00Z")
          .and_then([&] { return message->run(); });
    }
  }
  (void)tx->commit();
  // Start from a checkpointed file, as a running application's store is most of the time.
  (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void BM_init(benchmark::State& state) {
  for (auto _ : state) {
    auto db = local_state::init();
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}

void BM_read_and_parse_participants(benchmark::State& state) {
  auto db = local_state::init();
  for (auto _ : state) {
    auto select = db->prepare("SELECT participants_json FROM conversations");
    size_t elements = 0;
    while (*select->step()) elements += util::Json::parse(*select->text(0)).size();
    benchmark::DoNotOptimize(elements);
  }
}

BENCHMARK(BM_init)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_and_parse_participants)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fs::path home = fs::temp_directory_path() / ("zomet-open-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  setenv("ZOMET_HOME", home.c_str(), 1);
  build_store();
  // The application keeps its own connection open, so an opening never pays for the last
  // connection's close (a full checkpoint) as it would in an otherwise idle process.
  auto held = local_state::init();
  int status = bench_support::run_and_compare(
      argc, argv, {{"BM_init", "BM_read_and_parse_participants", 3.0}});
  held = util::fail("closed");
  fs::remove_all(home);
  return status;
}
