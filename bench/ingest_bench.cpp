// Snapshot ingest speed: 1,000 conversations of 50 messages and 5 participants each, ingested
// into an empty store and again over the same rows, against a baseline that inserts the same
// message rows with plain prepared statements inside one transaction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "fixtures/store_openings.h"
#include "store/ingest.h"
#include "support/ratio.h"
#include "util/json.h"

namespace {

constexpr int kConversations = 1000;
constexpr int kMessages = 50;
constexpr int kParticipants = 5;
// 50,000 rows, kept as a double because it is used for rates.
constexpr double kMessageRows = double(kConversations) * kMessages;

const util::Json& snapshot() {
  // Built once on the first call and shared afterwards. The benchmarks fetch it before their
  // loops, so making the document is not part of the measured time.
  static const util::Json document = [] {
    util::Json conversations = util::Json::array();
    for (int c = 0; c < kConversations; ++c) {
      util::Json participants = util::Json::array();
      for (int p = 0; p < kParticipants; ++p) {
        // The conversation number is part of the id, as in "u7_3", so the 1,000 conversations
        // bring 5,000 different participants.
        std::string id = "u" + std::to_string(c) + "_" + std::to_string(p);
        participants.push_back(
            {{"id", id}, {"name", "Person " + id}, {"email", id + "@example.com"}});
      }
      util::Json messages = util::Json::array();
      // Message ids run from m0 to m49 in each conversation, so only together with the
      // conversation id do they name one row. The sender is m % 5, which is always one of the
      // participants listed above.
      for (int m = 0; m < kMessages; ++m) {
        messages.push_back(
            {{"id", "m" + std::to_string(m)},
             {"senderId", "u" + std::to_string(c) + "_" + std::to_string(m % kParticipants)},
             {"text", "message number " + std::to_string(m) + " of a benchmark run"},
             {"timestamp", "2024-01-01T00:00:00Z"},
             {"type", "text"},
             {"isFromMe", m % 2 == 0}});
      }
      conversations.push_back({{"conversationId", "c" + std::to_string(c)},
                               {"participants", participants},
                               {"lastActivityAt", "2024-01-01T00:00:00Z"},
                               {"messages", messages}});
    }
    return util::Json{{"platforms", {{"slack", {{"conversations", conversations}}}}}};
  }();
  return document;
}

// A fresh Zomet folder per measured run, removed afterwards.
class FreshHome {
 public:
  FreshHome() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and `pattern` then holds
    // the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "zomet-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
    // Set in the constructor because open_or_die is given no path; a FreshHome therefore has to be
    // made before the store is opened.
    setenv("ZOMET_HOME", path_.c_str(), 1);
  }
  ~FreshHome() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal without throwing, which matters in
    // a destructor.
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

local_state::Connection open_or_die(benchmark::State& state) {
  auto db = local_state::init(fixtures::process_openings());
  if (!db) {
    state.SkipWithError(db.error().c_str());
    // There is no connection to return after a failure, so the process ends here.
    std::abort();
  }
  return std::move(*db);
}

// Seconds per measured run of each benchmark, for the ratios printed at the end.
std::map<std::string, double>& seconds_per_run() {
  // report fills this and main reads it after the benchmarks have run. A benchmark that was
  // filtered out has no entry.
  static std::map<std::string, double> seconds;
  return seconds;
}

// Times the measured part of one run.
class RunTimer {
 public:
  // Keeps a reference to the caller's total and adds to it on destruction, so the total must
  // outlive the timer and the scope of the timer decides what is measured.
  explicit RunTimer(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~RunTimer() {
    total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  double& total_;
  std::chrono::steady_clock::time_point start_;
};

void report(benchmark::State& state, const char* name, double total_seconds) {
  // The library multiplies this count by the iterations and divides by its own measured time. The
  // table printed by main uses total_seconds from RunTimer instead, so the two rates can differ.
  state.counters["messages_per_s"] =
      benchmark::Counter(kMessageRows, benchmark::Counter::kIsIterationInvariantRate);
  // Stores the mean per iteration; the check avoids dividing by zero when no iteration ran.
  if (state.iterations() > 0) seconds_per_run()[name] = total_seconds / double(state.iterations());
}

// Runs `body` on a new, empty store in each iteration, timing only the body.
template <class Body>
void on_fresh_stores(benchmark::State& state, const char* name, Body&& body) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The order of these locals matters, as they are destroyed in reverse: the timer stops first,
    // then the store closes, then its folder is deleted. Closing and deleting thus stay out of
    // `total`.
    FreshHome home;
    auto db = open_or_die(state);
    state.ResumeTiming();
    RunTimer timer(total);
    body(db);
  }
  report(state, name, total);
}

void BM_baseline_plain_inserts(benchmark::State& state) {
  const util::Json& document = snapshot();
  // All 50,000 inserts share one transaction, taking the write lock at the start and committing
  // once, so the baseline does not pay for a commit per row.
  on_fresh_stores(state, "baseline", [&](local_state::Connection& db) {
    (void)db.exec("BEGIN IMMEDIATE");
    // Prepared once per run and bound again for each message, so the SQL is parsed a single time.
    auto insert = db.prepare(
        "INSERT INTO messages (platform, conversation_id, message_id, sender_id, text, timestamp, "
        "type, is_from_me) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (const util::Json& c : document["platforms"]["slack"]["conversations"]) {
      // get_ref hands out the string inside the document, sparing the baseline a copy for each
      // value.
      const std::string& conversation_id = c["conversationId"].get_ref<const std::string&>();
      for (const util::Json& m : c["messages"]) {
        (void)insert->bind("slack", conversation_id, m["id"].get_ref<const std::string&>(),
                           m["senderId"].get_ref<const std::string&>(),
                           m["text"].get_ref<const std::string&>(),
                           m["timestamp"].get_ref<const std::string&>(),
                           m["type"].get_ref<const std::string&>(), m["isFromMe"].get<bool>());
        (void)insert->run();
      }
    }
    (void)db.exec("COMMIT");
  });
}

void BM_ingest_into_empty_store(benchmark::State& state) {
  const util::Json& document = snapshot();
  on_fresh_stores(state, "first ingest", [&](local_state::Connection& db) {
    auto result = local_state::ingest_zomet_json(db, document);
    if (!result) state.SkipWithError(result.error().c_str());
  });
}

// One store serves all iterations here, unlike in the other two benchmarks. The first ingest,
// outside the timed loop, puts the rows in place, so even the first measured run meets existing
// data.
void BM_reingest_same_document(benchmark::State& state) {
  const util::Json& document = snapshot();
  FreshHome home;
  auto db = open_or_die(state);
  // An error reported before the loop makes the library skip all its iterations.
  if (auto first = local_state::ingest_zomet_json(db, document); !first)
    state.SkipWithError(first.error().c_str());
  double total = 0;
  for (auto _ : state) {
    RunTimer timer(total);
    auto result = local_state::ingest_zomet_json(db, document);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  report(state, "re-ingest", total);
}

// Three iterations for each benchmark, so each mean is taken over the same number of runs.
BENCHMARK(BM_baseline_plain_inserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ingest_into_empty_store)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_reingest_same_document)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& seconds = seconds_per_run();
  auto baseline = seconds.find("baseline");
  // Without a baseline time, for instance when a filter left that benchmark out, there is nothing
  // to compare with, and this is not treated as an error.
  if (baseline == seconds.end() || baseline->second <= 0) return 0;
  std::printf("\n%-13s %14s %10s\n", "", "messages/s", "vs baseline");
  // These names must match the ones the benchmarks pass to report; a name without a stored time is
  // left out of the table.
  for (const char* name : {"baseline", "first ingest", "re-ingest"}) {
    auto found = seconds.find(name);
    if (found == seconds.end() || found->second <= 0) continue;
    // The last column divides seconds by seconds, so larger means slower: 0.2 s against a baseline
    // of 0.05 s prints 250,000 messages/s and 4.00x.
    std::printf("%-13s %14.0f %9.2fx\n", name, kMessageRows / found->second,
                found->second / baseline->second);
  }
  // Only the first ingest is compared against 4.0; the re-ingest appears in the table alone.
  if (auto first = seconds.find("first ingest"); first != seconds.end())
    bench_support::print_comparison({"first ingest", "plain inserts", 4.0}, first->second,
                                    baseline->second);
  return 0;
}
