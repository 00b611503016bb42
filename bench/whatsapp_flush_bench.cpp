// One WhatsApp flush after a history of 1,000 conversations with 50 messages each, on the
// 10,000-conversation store: one new message merged into the bridge's in-memory store, its
// snapshot taken, written on a fresh connection (ingest_snapshot) and settled, against ingesting
// just that change (its conversation with the one message), built beforehand, on an open
// connection.
#include <benchmark/benchmark.h>

#include <string>

#include "channels/whatsapp_store.h"
#include "platform/headless_shell.h"
#include "store/ingest.h"
#include "store/open.h"
#include "support/ratio.h"
#include "support/store_fixture.h"

namespace {

constexpr int kConversations = 1000;
constexpr int kMessages = 50;

std::string conversation_id(int c) {
  return std::to_string(15551000000 + c) + "@s.whatsapp.net";
}

util::Json message(int c, const std::string& id, int m) {
  return {{"id", id},
          {"senderId", m % 2 ? conversation_id(c) : "15550001111@s.whatsapp.net"},
          {"senderName", "Contact " + std::to_string(c)},
          {"text", "message number " + std::to_string(m) + " of a benchmark run"},
          {"timestamp", "2024-01-01T00:00:" + std::to_string(10 + m % 50) + "Z"},
          {"isFromMe", m % 2 == 0}};
}

util::Json conversation_frame(int c, util::Json messages) {
  return {{"conversationId", conversation_id(c)},
          {"name", "Contact " + std::to_string(c)},
          {"conversationType", "dm"},
          {"participants", {{{"id", conversation_id(c)}, {"name", "Contact " + std::to_string(c)}}}},
          {"messages", std::move(messages)}};
}

platform::HeadlessShell& shell() {
  static platform::HeadlessShell shell;
  return shell;
}

// The bridge's store after the history, every message of it written.
whatsapp::Store& history() {
  static whatsapp::Store store = [] {
    whatsapp::Store s;
    whatsapp::set_own_number(s, "15550001111:1@s.whatsapp.net");
    for (int c = 0; c < kConversations; ++c) {
      util::Json messages = util::Json::array();
      for (int m = 0; m < kMessages; ++m)
        messages.push_back(message(c, "3EB0" + std::to_string(c) + "_" + std::to_string(m), m));
      whatsapp::upsert_conversation(s, conversation_frame(c, std::move(messages)));
    }
    while (s.changed) {
      util::Json snapshot = whatsapp::take_snapshot(s);
      const bool stored = whatsapp::ingest_snapshot(shell(), snapshot);
      whatsapp::settle(s, std::move(snapshot), stored);
    }
    return s;
  }();
  return store;
}

void BM_flush_after_history(benchmark::State& state) {
  whatsapp::Store& store = history();
  int n = 0;
  for (auto _ : state) {
    whatsapp::upsert_conversation(
        store, {{"conversationId", conversation_id(n % kConversations)},
                {"messages", util::Json::array({message(n % kConversations, "new" + std::to_string(n), n)})}});
    ++n;
    util::Json snapshot = whatsapp::take_snapshot(store);
    const bool stored = whatsapp::ingest_snapshot(shell(), snapshot);
    if (!stored) state.SkipWithError("the flush was not stored");
    whatsapp::settle(store, std::move(snapshot), stored);
  }
}

void BM_baseline_ingest_the_change(benchmark::State& state) {
  history();
  auto db = local_state::init();
  std::vector<util::Json> documents;
  for (int n = 0; n < 50; ++n) {
    util::Json messages = util::Json::array({message(n, "plain" + std::to_string(n), n)});
    documents.push_back(
        {{"platforms",
          {{"whatsapp",
            {{"accounts", util::Json::array()},
             {"conversations", util::Json::array({conversation_frame(n, std::move(messages))})}}}}}});
  }
  size_t n = 0;
  for (auto _ : state) {
    auto result = local_state::ingest_zomet_json(*db, documents[n++ % documents.size()]);
    if (!result) state.SkipWithError(result.error().c_str());
  }
}

BENCHMARK(BM_flush_after_history)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_baseline_ingest_the_change)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path home = bench_support::make_zomet_home();
  bench_support::fill_store(bench_support::StoreShape{});
  // The application keeps its own connection open, as it does while the bridge runs.
  auto held = local_state::init();
  if (!held) return 1;
  int status = bench_support::run_and_compare(
      argc, argv,
      {{"BM_flush_after_history/iterations:50", "BM_baseline_ingest_the_change/iterations:50", 3.0}});
  held = util::fail("closed");
  std::filesystem::remove_all(home);
  return status;
}
