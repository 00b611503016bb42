// What one new WhatsApp message costs the application in CPU time: the application on the
// headless shell over the 10,000-conversation store, its bridge (the fake bridge of the tests)
// having delivered a history of 1,000 conversations of 50 messages each, then one new message
// every 3 s. The process's CPU time over twenty of those periods (from the flush of one message to
// the flush of the twentieth after it: the flush, the page asking what changed, the file
// watcher's pass, the idle time between) per message, against the CPU time of ingesting just that
// message's snapshot on an open connection, measured in the same run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fixtures/store_openings.h"
#include "platform/headless_shell.h"
#include "store/ingest.h"
#include "store/open.h"
#include "support/ratio.h"
#include "support/store_fixture.h"
#include "support/whatsapp_application.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench_support::cpu_seconds;
using bench_support::whatsapp_conversation_id;
using bench_support::whatsapp_message;
using util::Json;

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 50;
constexpr int kPeriods = 20;
constexpr int kBaselineRuns = 20;
constexpr auto kEvery = 3s;
// The aim: at most 10 ms of CPU per new message, and at most 1.5 times its ingest alone.
constexpr double kDoneSeconds = 0.010;

// The fake bridge printing the history at its start and then a message to the first
// conversation every kEvery.
void install_bridge(const fs::path& home) {
  Json start = Json::array();
  start.push_back(bench_support::whatsapp_ready());
  for (int m = 0; m < kMessagesEach; ++m)
    for (int c = 0; c < kConversations; ++c)
      start.push_back(
          {{"type", "message"},
           {"data", whatsapp_message(c, "h" + std::to_string(c) + "_" + std::to_string(m), m)}});
  const Json scenario = {
      {"start", std::move(start)},
      {"stream",
       {{"conversationId", whatsapp_conversation_id(0)},
        {"everyMs", std::chrono::duration_cast<std::chrono::milliseconds>(kEvery).count()}}}};
  bench_support::install_whatsapp_bridge(home, scenario);
}

// The CPU time of ingesting one new message's snapshot (its conversation with that message) on
// an open connection to the same store, averaged.
double baseline_seconds() {
  auto db = local_state::init(fixtures::process_openings());
  if (!db) throw std::runtime_error(db.error());
  double total = 0;
  for (int run = 0; run < kBaselineRuns; ++run) {
    Json conversation = {
        {"conversationId", whatsapp_conversation_id(1)},
        {"platform", "whatsapp"},
        {"participants",
         Json::array({{{"id", whatsapp_conversation_id(1)}, {"name", "Contact 1"}}})},
        {"messages", Json::array({whatsapp_message(1, "b" + std::to_string(run), run)})}};
    const Json document = {
        {"platforms",
         {{"whatsapp",
           {{"accounts", Json::array()}, {"conversations", Json::array({conversation})}}}}}};
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    if (auto ingested = local_state::ingest_zomet_json(*db, document); !ingested)
      throw std::runtime_error(ingested.error());
    total += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
  }
  return total / kBaselineRuns;
}

// The application's CPU time per new message.
double application_seconds(const fs::path& home) {
  platform::HeadlessShell shell;
  bench_support::WhatsAppApplication application(shell);

  // The history stored, and the file watcher's pass after it ended.
  const auto give_up = std::chrono::steady_clock::now() + 5min;
  size_t seen = 0;
  while (bench_support::stored_whatsapp_messages(home) < kConversations * kMessagesEach) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("history not stored");
    seen += shell.events_after(seen, 1s).size();
  }
  seen =
      application.next_event(seen, bench_support::document_sent, "document sent after the history");

  // From the flush of one streamed message to the flush of the kPeriods-th after it, each flush
  // answered as the page answers it: it asks what changed.
  seen = application.next_event(seen, bench_support::flushed, "flush");
  const double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (int period = 0; period < kPeriods; ++period) {
    application.dispatch("load_conversation_changes");
    seen = application.next_event(seen, bench_support::flushed, "flush");
  }
  return (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start) / kPeriods;
}

}  // namespace

int main() {
  const fs::path home = bench_support::make_application_home();
  int status = 0;
  try {
    bench_support::fill_store(bench_support::StoreShape{});
    install_bridge(home);
    const double baseline = baseline_seconds();
    const double subject = application_seconds(home);
    bench_support::print_bound(
        "CPU time of the application per new WhatsApp message, on the "
        "10,000-conversation store after a history of " +
            std::to_string(kConversations) + " conversations",
        subject * 1e3, "ms", kDoneSeconds * 1e3);
    bench_support::print_comparison(
        {"application CPU per new message", "ingest of that message on an open connection", 1.5},
        subject, baseline);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "whatsapp message cost bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
