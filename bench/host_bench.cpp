// One "data" message of 200 conversations with 20 messages each, from the frame going in to the
// acknowledgement coming out of the real host process, against the same snapshot ingested in
// this process on an open connection. The difference is the host's own cost: reading the frame
// and turning its text into a value (and freeing that value), and its instance and event files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/frames.h"
#include "fixtures/host_frames.h"
#include "fixtures/store_openings.h"
#include "platform/process.h"
#include "store/ingest.h"
#include "store/open.h"
#include "support/data_message.h"
#include "support/ratio.h"
#include "util/files.h"
#include "util/json.h"

namespace {

using bench_support::data_message;
using bench_support::kConversations;
using bench_support::kMessages;

std::filesystem::path make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zomet-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Seconds per message of each way, over the iterations of the one run that measures both.
struct Totals {
  double in_process = 0;
  double host = 0;
  int64_t messages = 0;
};

Totals& totals() {
  static Totals measured;
  return measured;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration ingests the message in this process and then sends it through the host, so the
// two are measured side by side in time: a machine whose speed drifts between one second and the
// next (a shared or throttled processor) slows both alike, where two runs one after the other
// would each catch a different speed.
void BM_in_process_and_through_the_host(benchmark::State& state) {
  auto own_home = make_home();
  setenv("ZOMET_HOME", own_home.c_str(), 1);
  auto db = local_state::init(fixtures::process_openings());
  if (!db) return state.SkipWithError(db.error().c_str());
  (void)local_state::ingest_zomet_json(*db, data_message());  // the store holds the rows from now

  auto host_home = make_home();
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.environment = {{"ZOMET_HOME", host_home.string()}};
  auto host = platform::ChildProcess::spawn({ZOMET_EXE, "--native-messaging"}, options);
  if (!host) return state.SkipWithError(host.error().c_str());
  std::string frame = native_messaging::encode_frame(data_message());
  auto exchange = [&]() -> bool {
    if (!util::files::write_all((*host)->stdin_fd(), frame)) return false;
    auto reply = fixtures::read_frame((*host)->stdout_fd(), std::chrono::seconds(60));
    return reply && reply->find("\"ack\"") != std::string::npos;
  };
  if (!exchange()) return state.SkipWithError("the host did not acknowledge the data");
  // The application keeps its own connection to the store open while hosts run; so does this, so
  // the host's closing is not the last one (which would checkpoint the journal every time).
  setenv("ZOMET_HOME", host_home.c_str(), 1);
  auto application = local_state::init(fixtures::process_openings());
  if (!application) return state.SkipWithError(application.error().c_str());

  Totals& measured = totals();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = local_state::ingest_zomet_json(*db, data_message());
    measured.in_process += seconds_since(start);
    if (!result) return state.SkipWithError(result.error().c_str());
    start = std::chrono::steady_clock::now();
    bool acknowledged = exchange();
    measured.host += seconds_since(start);
    if (!acknowledged) return state.SkipWithError("the host did not acknowledge the data");
    ++measured.messages;
  }
  (*host)->close_stdin();
  (void)(*host)->wait(std::chrono::seconds(20));
  std::filesystem::remove_all(own_home);
  std::filesystem::remove_all(host_home);
}

BENCHMARK(BM_in_process_and_through_the_host)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Totals& measured = totals();
  if (measured.messages == 0 || measured.in_process <= 0) return 0;
  const double in_process = measured.in_process / double(measured.messages);
  const double host = measured.host / double(measured.messages);
  std::printf("\none data message of %d conversations x %d messages\n", kConversations, kMessages);
  bench_support::print_comparison({"through the host", "in-process ingest", 1.5}, host, in_process);
  return 0;
}
