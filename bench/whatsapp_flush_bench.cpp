// One WhatsApp flush after a history of 1,000 conversations with 50 messages each, on the
// 10,000-conversation store: one new message merged into the bridge's in-memory store, its
// snapshot taken, written on the flusher's kept connection (ingest_snapshot, which brings it up
// to date as an opening would) and settled, against ingesting just that change (its conversation
// with the one message), built beforehand, on an open connection, side by side in every
// iteration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channels/whatsapp_store.h"
#include "fixtures/store_openings.h"
#include "platform/headless_shell.h"
#include "store/ingest.h"
#include "store/open.h"
#include "support/ratio.h"
#include "support/side_by_side.h"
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
  return {
      {"conversationId", conversation_id(c)},
      {"name", "Contact " + std::to_string(c)},
      {"conversationType", "dm"},
      {"participants", {{{"id", conversation_id(c)}, {"name", "Contact " + std::to_string(c)}}}},
      {"messages", std::move(messages)}};
}

platform::HeadlessShell& shell() {
  static platform::HeadlessShell shell;
  return shell;
}

local_state::SharedConnection& flusher_connection() {
  static local_state::SharedConnection connection(fixtures::process_openings());
  return connection;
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
      const bool stored = whatsapp::ingest_snapshot(shell(), flusher_connection(), snapshot);
      whatsapp::settle(s, std::move(snapshot), stored);
    }
    return s;
  }();
  return store;
}

int g_messages = 0;

// One new message merged, its snapshot taken, written and settled.
util::Status flush_one_message() {
  whatsapp::Store& store = history();
  const int n = g_messages++;
  whatsapp::upsert_conversation(
      store, {{"conversationId", conversation_id(n % kConversations)},
              {"messages",
               util::Json::array({message(n % kConversations, "new" + std::to_string(n), n)})}});
  util::Json snapshot = whatsapp::take_snapshot(store);
  const bool stored = whatsapp::ingest_snapshot(shell(), flusher_connection(), snapshot);
  whatsapp::settle(store, std::move(snapshot), stored);
  if (!stored) return util::fail("the flush was not stored");
  return {};
}

// The same change, its conversation with one new message, built beforehand and ingested on a
// connection kept open.
util::Status ingest_the_change() {
  static std::vector<util::Json> documents = [] {
    std::vector<util::Json> built;
    for (int n = 0; n < 200; ++n)
      built.push_back(
          {{"platforms",
            {{"whatsapp",
              {{"accounts", util::Json::array()},
               {"conversations",
                util::Json::array({conversation_frame(
                    n, util::Json::array({message(n, "plain" + std::to_string(n), n)}))})}}}}}});
    return built;
  }();
  static size_t next = 0;
  static util::Result<local_state::Connection> db = local_state::init(fixtures::process_openings());
  if (!db) return util::fail(db.error());
  auto result = local_state::ingest_zomet_json(*db, documents[next++ % documents.size()]);
  if (!result) return util::fail(result.error());
  return {};
}

std::vector<bench_support::TimedCall>& calls() {
  static std::vector<bench_support::TimedCall> all = {
      {"ingest of just the change on an open connection", ingest_the_change},
      {"a flush of one new message after the history", flush_one_message},
  };
  return all;
}

void BM_flush(benchmark::State& state) {
  history();
  bench_support::run_side_by_side(state, calls());
}

BENCHMARK(BM_flush)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path home = bench_support::make_zomet_home();
  bench_support::fill_store(bench_support::StoreShape{});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_support::print_comparison({calls()[1].name, calls()[0].name, 2.0}, calls()[1].seconds,
                                  calls()[0].seconds);
  std::filesystem::remove_all(home);
  return 0;
}
