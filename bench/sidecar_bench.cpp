// A long-lived request round trip through the line client to a minimal echo program, against the
// same request line written to and its answer read back from the same program over plain pipes.
// The difference is the client's own cost: the request object, the reply matching, the reader
// thread and the hand-over to the waiting caller. A third run splits that cost: the same prepared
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

void BM_line_client_round_trip(benchmark::State& state) {
  sidecar::ClientSpec spec;
  spec.argv = {self_path, "--echo"};
  spec.texts = {"spawn: {}",    "not running", "write: {}", "timed out after {}",
                "disconnected", "exited",      "error"};
  auto client = sidecar::SidecarClient::spawn(std::move(spec));
  if (!client) return state.SkipWithError(client.error().c_str());
  for (auto _ : state) {
    auto reply = (*client)->request("draft", payload(), std::nullopt, std::chrono::seconds(10));
    if (!reply) return state.SkipWithError(reply.error().c_str());
  }
}

// The echo child over plain pipes, and the one request line both plain-pipe runs send it.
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

void BM_plain_pipe_round_trip(benchmark::State& state) {
  auto child = spawn_echo();
  if (!child) return state.SkipWithError(child.error().c_str());
  const std::string line = request_line();
  std::string reply;
  char buffer[8192];
  for (auto _ : state) {
    if (!util::files::write_all((*child)->stdin_fd(), line))
      return state.SkipWithError("write failed");
    reply.clear();
    while (reply.empty() || reply.back() != '\n') {
      ssize_t n = ::read((*child)->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) return state.SkipWithError("read failed");
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
}

void BM_reader_thread_round_trip(benchmark::State& state) {
  auto child = spawn_echo();
  if (!child) return state.SkipWithError(child.error().c_str());
  const std::string line = request_line();
  std::mutex mutex;
  std::condition_variable answered;
  size_t replies = 0;
  bool ended = false;
  platform::LinePump::Handlers handlers;
  handlers.out_line = [&](std::string_view) {
    std::lock_guard<std::mutex> lock(mutex);
    ++replies;
    answered.notify_one();
    return true;
  };
  handlers.out_end = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    answered.notify_one();
  };
  auto pump = platform::LinePump::start((*child)->stdout_fd(), -1, std::move(handlers));
  if (!pump) return state.SkipWithError(pump.error().c_str());
  (*child)->close_stdout();
  size_t sent = 0;
  for (auto _ : state) {
    if (!util::files::write_all((*child)->stdin_fd(), line))
      return state.SkipWithError("write failed");
    ++sent;
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait(lock, [&] { return replies == sent || ended; });
    if (ended) return state.SkipWithError("the echo program ended");
  }
}

BENCHMARK(BM_line_client_round_trip)->UseRealTime();
BENCHMARK(BM_reader_thread_round_trip)->UseRealTime();
BENCHMARK(BM_plain_pipe_round_trip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return echo_main();
  self_path = platform::current_executable().value_or(argv[0]).string();
  return bench_support::run_and_compare(
      argc, argv,
      {{"BM_line_client_round_trip/real_time", "BM_plain_pipe_round_trip/real_time", 0},
       {"BM_reader_thread_round_trip/real_time", "BM_plain_pipe_round_trip/real_time", 0},
       {"BM_line_client_round_trip/real_time", "BM_reader_thread_round_trip/real_time", 1.5}});
}
