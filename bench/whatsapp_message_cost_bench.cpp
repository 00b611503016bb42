// What one new WhatsApp message costs the application in CPU time: the application on the
// headless shell over the 10,000-conversation store, its bridge (the fake bridge of the tests)
// having delivered a history of 1,000 conversations of 50 messages each, then one new message
// every 3 s. The process's CPU time over five of those periods (from the flush of one message to
// the flush of the fifth after it: the flush, the page asking what changed, the file watcher's
// pass, the idle time between) per message, against the CPU time of ingesting just that
// message's snapshot on an open connection, measured in the same run.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/application.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lifecycle.h"
#include "fixtures/store_openings.h"
#include "platform/headless_shell.h"
#include "store/ingest.h"
#include "store/open.h"
#include "support/ratio.h"
#include "support/store_fixture.h"
#include "util/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 50;
constexpr int kPeriods = 5;
constexpr int kBaselineRuns = 20;
constexpr auto kEvery = 3s;
// The aim: at most 10 ms of CPU per new message, and at most 1.5 times its ingest alone.
constexpr double kDoneSeconds = 0.010;

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string conversation_id(int c) {
  return std::to_string(15551000000 + c) + "@s.whatsapp.net";
}

Json message_data(int c, const std::string& id, int m) {
  return {{"conversationId", conversation_id(c)},
          {"id", id},
          {"senderId", conversation_id(c)},
          {"senderName", "Contact " + std::to_string(c)},
          {"text", "message number " + std::to_string(m) + " of a benchmark run"},
          {"timestamp", "2024-01-01T00:00:" + std::to_string(10 + m % 50) + "Z"}};
}

// The fake bridge as the user's script in the Zomet folder's "bin", printing the history at its
// start and then a message to the first conversation every kEvery.
void install_bridge(const fs::path& home) {
  const fs::path script = home / "bin" / "whatsapp" / "serve.js";
  fs::create_directories(script.parent_path());
  fs::copy_file(fs::path(ZOMET_PROJECT_DIR) / "tests" / "fakes" / "whatsapp_bridge.js", script);
  Json start = Json::array();
  start.push_back({{"type", "ready"}, {"data", {{"selfId", "15550001111:1@s.whatsapp.net"}}}});
  for (int m = 0; m < kMessagesEach; ++m)
    for (int c = 0; c < kConversations; ++c)
      start.push_back(
          {{"type", "message"},
           {"data", message_data(c, "h" + std::to_string(c) + "_" + std::to_string(m), m)}});
  const Json scenario = {
      {"start", std::move(start)},
      {"stream",
       {{"conversationId", conversation_id(0)},
        {"everyMs", std::chrono::duration_cast<std::chrono::milliseconds>(kEvery).count()}}}};
  std::ofstream(script.string() + ".scenario.json") << scenario.dump();
}

// The CPU time of ingesting one new message's snapshot (its conversation with that message) on
// an open connection to the same store, averaged.
double baseline_seconds() {
  auto db = local_state::init(fixtures::process_openings());
  if (!db) throw std::runtime_error(db.error());
  double total = 0;
  for (int run = 0; run < kBaselineRuns; ++run) {
    Json conversation = {
        {"conversationId", conversation_id(1)},
        {"platform", "whatsapp"},
        {"participants", Json::array({{{"id", conversation_id(1)}, {"name", "Contact 1"}}})},
        {"messages", Json::array({message_data(1, "b" + std::to_string(run), run)})}};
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

size_t stored_messages(const fs::path& home) {
  auto db =
      util::sqlite::Database::open((home / "data" / "zomet.db").string(), SQLITE_OPEN_READONLY);
  if (!db) return 0;
  auto count = db->prepare("SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp'");
  if (!count || !*count->step()) return 0;
  return static_cast<size_t>(*count->integer(0));
}

// Waits for the next event of that name whose payload is, or is not, the empty text; answers
// the index after it.
size_t next_event(const platform::HeadlessShell& shell, size_t from,
                  const std::function<bool(const platform::RecordedEvent&)>& wanted,
                  const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + 2min;
  while (std::chrono::steady_clock::now() < give_up) {
    auto events = shell.events_after(from, 1s);
    for (const auto& event : events) {
      ++from;
      if (wanted(event)) return from;
    }
  }
  throw std::runtime_error(std::string("no ") + what + " within two minutes");
}

// A flush's bare "conversations-updated", on which the page asks what changed.
bool flushed(const platform::RecordedEvent& event) {
  return event.name == "conversations-updated" && event.payload == Json("");
}

// The document, or what changed in it, sent to the page.
bool document_sent(const platform::RecordedEvent& event) {
  return event.name == "conversations-changed" ||
         (event.name == "conversations-updated" && event.payload != Json(""));
}

// The application's CPU time per new message.
double application_seconds(const fs::path& home) {
  platform::HeadlessShell shell;
  app::Application application{shell};
  app::Dispatcher dispatcher(app::command_table());
  if (auto ready = app::setup(application); !ready) throw std::runtime_error(ready.error());
  auto connected = dispatcher.dispatch(application, "whatsapp_connect", Json::object());
  if (!connected || !connected->ok) throw std::runtime_error("whatsapp_connect failed");

  // The history stored, and the file watcher's pass after it ended.
  const auto give_up = std::chrono::steady_clock::now() + 5min;
  size_t seen = 0;
  while (stored_messages(home) < kConversations * kMessagesEach) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("history not stored");
    seen += shell.events_after(seen, 1s).size();
  }
  seen = next_event(shell, seen, document_sent, "document sent after the history");

  // From the flush of one streamed message to the flush of the kPeriods-th after it, each flush
  // answered as the page answers it: it asks what changed.
  seen = next_event(shell, seen, flushed, "flush");
  const double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (int period = 0; period < kPeriods; ++period) {
    auto changes = dispatcher.dispatch(application, "load_conversation_changes", Json::object());
    if (!changes || !changes->ok) throw std::runtime_error("load_conversation_changes failed");
    seen = next_event(shell, seen, flushed, "flush");
  }
  const double spent = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  app::exit_step(application);
  return spent / kPeriods;
}

}  // namespace

int main() {
  const fs::path home = bench_support::make_zomet_home();
  const fs::path user = home / "user";
  fs::create_directories(user);
  // The browsers' folders the application registers with are looked for there, too.
  setenv("HOME", user.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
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
