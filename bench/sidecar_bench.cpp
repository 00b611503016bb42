// A long-lived request round trip through the line client to a minimal echo program, against the
// same request line written to and its answer read back from the same program over plain pipes.
// The difference is the client's own cost: the request object, the reply matching, the reader
// thread and the hand-over to the waiting caller. A third way splits that cost: the same prepared
// line with its answer read by the client's line reader on its thread and handed to the waiting
// caller, which is the floor for any client that reads on a thread of its own. The client reads
// on its own thread because the program also writes lines nobody asked for (streamed parts,
// events) and its error output, and a request must time out while nothing arrives; so the aim is
// set on what the client adds to that floor, and the plain pipes are the scale both are read on.
//
// The echo program is this binary started with "--echo": it answers each line with a success
// reply carrying the line's id.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "channels/sidecar.h"
#include "platform/line_pump.h"
#include "platform/process.h"
#include "platform/system_folders.h"
#include "support/ratio.h"
#include "util/files.h"
#include "util/json.h"

namespace {

std::string self_path;

int echo_main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    auto at = line.find("\"id\":");
    std::string id = "0";
    if (at != std::string::npos) {
      size_t start = at + 5;
      size_t end = line.find_first_not_of("0123456789", start);
      id = line.substr(start, end - start);
    }
    std::cout << "{\"id\":" << id << ",\"ok\":true,\"result\":null}\n" << std::flush;
  }
  return 0;
}

const util::Json& payload() {
  static const util::Json value = {
      {"conversation",
       {{"conversationId", "c1"},
        {"isDm", true},
        {"name", "Ann"},
        {"platform", "slack"},
        {"messages", {{{"sender", "Ann"}, {"text", "Are we still on for lunch tomorrow?"}}}}}},
      {"tone", "warm"}};
  return value;
}

// One way of making the round trip: `ready` tells whether it could be set up, `once` makes one
// round trip (false on a fault).
struct RoundTrip {
  virtual ~RoundTrip() = default;
  virtual bool ready() const = 0;
  virtual bool once() = 0;
};

struct ThroughTheClient : RoundTrip {
  util::Result<std::shared_ptr<sidecar::SidecarClient>> client = util::fail("not started");

  ThroughTheClient() {
    sidecar::ClientSpec spec;
    spec.argv = {self_path, "--echo"};
    spec.texts = {"spawn: {}",    "not running", "write: {}", "timed out after {}",
                  "disconnected", "exited",      "error"};
    client = sidecar::SidecarClient::spawn(std::move(spec));
  }
  bool ready() const override { return client.has_value(); }
  bool once() override {
    return (*client)
        ->request("draft", payload(), std::nullopt, std::chrono::seconds(10))
        .has_value();
  }
};

// The echo child over plain pipes, and the one request line both plain-pipe ways send it.
util::Result<std::unique_ptr<platform::ChildProcess>> spawn_echo() {
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  return platform::ChildProcess::spawn({self_path, "--echo"}, options);
}

std::string request_line() {
  util::Json request = {{"action", "draft"}, {"id", 1}, {"payload", payload()}};
  return util::dump_compact(request) + "\n";
}

struct OverPlainPipes : RoundTrip {
  util::Result<std::unique_ptr<platform::ChildProcess>> child = spawn_echo();
  const std::string line = request_line();
  std::string reply;
  char buffer[8192];

  bool ready() const override { return child.has_value(); }
  bool once() override {
    if (!util::files::write_all((*child)->stdin_fd(), line)) return false;
    reply.clear();
    while (reply.empty() || reply.back() != '\n') {
      ssize_t n = ::read((*child)->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) return false;
      reply.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
};

struct ReadOnAThread : RoundTrip {
  util::Result<std::unique_ptr<platform::ChildProcess>> child = spawn_echo();
  const std::string line = request_line();
  std::mutex mutex;
  std::condition_variable answered;
  size_t replies = 0;
  size_t sent = 0;
  bool ended = false;
  util::Result<std::unique_ptr<platform::LinePump>> pump = util::fail("not started");

  ReadOnAThread() {
    if (!child) return;
    platform::LinePump::Handlers handlers;
    handlers.out_line = [this](std::string_view) {
      std::lock_guard<std::mutex> lock(mutex);
      ++replies;
      answered.notify_one();
      return true;
    };
    handlers.out_end = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      answered.notify_one();
    };
    pump = platform::LinePump::start((*child)->stdout_fd(), -1, std::move(handlers));
    (*child)->close_stdout();
  }
  ~ReadOnAThread() override { pump = util::fail("stopped"); }  // before the state it hands to
  bool ready() const override { return pump.has_value(); }
  bool once() override {
    if (!util::files::write_all((*child)->stdin_fd(), line)) return false;
    ++sent;
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait(lock, [&] { return replies == sent || ended; });
    return !ended;
  }
};

// Seconds per round trip of each way.
double g_client = 0, g_thread = 0, g_plain = 0;

// Each iteration makes one round trip each way, so the three are measured side by side in time:
// a machine whose speed drifts slows all three alike.
void BM_round_trips(benchmark::State& state) {
  ThroughTheClient client;
  ReadOnAThread thread;
  OverPlainPipes plain;
  if (!client.ready() || !thread.ready() || !plain.ready())
    return state.SkipWithError("an echo program did not start");
  std::pair<RoundTrip*, double> ways[] = {{&client, 0}, {&thread, 0}, {&plain, 0}};
  for (auto _ : state) {
    for (auto& [way, seconds] : ways) {
      const auto start = std::chrono::steady_clock::now();
      if (!way->once()) return state.SkipWithError("a round trip failed");
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const double count = static_cast<double>(state.iterations());
  g_client = ways[0].second / count;
  g_thread = ways[1].second / count;
  g_plain = ways[2].second / count;
}

BENCHMARK(BM_round_trips)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return echo_main();
  self_path = platform::current_executable().value_or(argv[0]).string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using bench_support::print_comparison;
  print_comparison({"line client round trip", "plain pipes", 0}, g_client, g_plain);
  print_comparison({"reader thread round trip", "plain pipes", 0}, g_thread, g_plain);
  print_comparison({"line client round trip", "reader thread", 1.5}, g_client, g_thread);
  return 0;
}
