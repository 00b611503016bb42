// One "data" message of 200 conversations with 20 messages each, from the frame going in to the
// acknowledgement coming out of the real host process, against the same snapshot ingested in
// this process on an open connection. The difference is the host's own cost: opening the store,
// framing and its files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bridge/frames.h"
#include "platform/process.h"
#include "store/ingest.h"
#include "store/open.h"
#include "util/files.h"
#include "util/json.h"

namespace {

constexpr int kConversations = 200;
constexpr int kMessages = 20;

const util::Json& data_message() {
  static const util::Json message = [] {
    util::Json conversations = util::Json::array();
    for (int c = 0; c < kConversations; ++c) {
      util::Json messages = util::Json::array();
      for (int m = 0; m < kMessages; ++m)
        messages.push_back({{"id", "m" + std::to_string(m)},
                            {"senderId", "u" + std::to_string(c) + "_" + std::to_string(m % 3)},
                            {"senderName", "Person " + std::to_string(m % 3)},
                            {"text", "message number " + std::to_string(m) + " of a benchmark run"},
                            {"timestamp", "2024-01-01T00:00:00Z"},
                            {"isFromMe", m % 2 == 0}});
      conversations.push_back({{"conversationId", "c" + std::to_string(c)},
                               {"name", "Conversation " + std::to_string(c)},
                               {"participants",
                                {{{"id", "u" + std::to_string(c) + "_1"}, {"name", "Person 1"}},
                                 {{"id", "u" + std::to_string(c) + "_2"}, {"name", "Person 2"}}}},
                               {"lastActivityAt", "2024-01-01T00:00:00Z"},
                               {"messages", messages}});
    }
    return util::Json{{"type", "data"},
                      {"_profile", {{"id", "Default"}, {"name", "Bench"}}},
                      {"platforms", {{"slack", {{"conversations", conversations}}}}}};
  }();
  return message;
}

std::filesystem::path make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zomet-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

std::map<std::string, double>& seconds_per_message() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void record(benchmark::State& state, const char* name, double total) {
  if (state.iterations() > 0) seconds_per_message()[name] = total / double(state.iterations());
}

void BM_in_process_ingest(benchmark::State& state) {
  auto home = make_home();
  setenv("ZOMET_HOME", home.c_str(), 1);
  auto db = local_state::init();
  if (!db) return state.SkipWithError(db.error().c_str());
  (void)local_state::ingest_zomet_json(*db, data_message());  // the store holds the rows from now
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = local_state::ingest_zomet_json(*db, data_message());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) state.SkipWithError(result.error().c_str());
  }
  record(state, "in-process", total);
  std::filesystem::remove_all(home);
}

void BM_through_the_host(benchmark::State& state) {
  auto home = make_home();
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.environment = {{"ZOMET_HOME", home.string()}};
  auto host = platform::ChildProcess::spawn({ZOMET_EXE, "--native-messaging"}, options);
  if (!host) return state.SkipWithError(host.error().c_str());
  std::string frame = native_messaging::encode_frame(data_message());
  auto exchange = [&]() -> bool {
    if (!util::files::write_all((*host)->stdin_fd(), frame)) return false;
    auto reply = native_messaging::read_frame((*host)->stdout_fd(), std::chrono::seconds(60));
    return reply && reply->find("\"ack\"") != std::string::npos;
  };
  if (!exchange()) return state.SkipWithError("the host did not acknowledge the data");
  // The application keeps its own connection to the store open while hosts run; so does this, so
  // the host's closing is not the last one (which would checkpoint the journal every time).
  setenv("ZOMET_HOME", home.c_str(), 1);
  auto application = local_state::init();
  if (!application) return state.SkipWithError(application.error().c_str());
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool acknowledged = exchange();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!acknowledged) return state.SkipWithError("the host did not acknowledge the data");
  }
  record(state, "host", total);
  (*host)->close_stdin();
  (void)(*host)->wait(std::chrono::seconds(20));
  std::filesystem::remove_all(home);
}

BENCHMARK(BM_in_process_ingest)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_through_the_host)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& seconds = seconds_per_message();
  auto baseline = seconds.find("in-process");
  auto host = seconds.find("host");
  if (baseline == seconds.end() || host == seconds.end() || baseline->second <= 0) return 0;
  std::printf("\none data message of %d conversations x %d messages\n", kConversations, kMessages);
  std::printf("in-process ingest  %8.1f ms\n", baseline->second * 1000);
  std::printf("through the host   %8.1f ms  %.2fx the in-process ingest (aim: at most 1.50x)\n",
              host->second * 1000, host->second / baseline->second);
  return 0;
}
