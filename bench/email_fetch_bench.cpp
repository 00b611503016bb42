// A first synchronisation of an inbox of 50 threads of 10 messages each: fetch_email_conversations
// over the fake client answering from its fixture files (in the page cache after the first run),
// against the same 551 runs of the fake client alone. The difference is our own cost: finding the
// client, parsing its answers and building the records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "channels/email_fetch.h"
#include "platform/process.h"
#include "support/ratio.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
constexpr int kThreads = 50;
constexpr int kMessages = 10;
// write_fixtures puts this account into each recorded call and the fetch is given the same one, so
// both sides run the client with like arguments.
const std::string kInbox = "me@example.com";
const fs::path kFake = fs::path(ZOMET_PROJECT_DIR) / "tests" / "fakes" / "fake_gog";

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// a client can read it.
void write(const fs::path& path, const util::Json& value) {
  std::ofstream(path) << util::dump_compact(value);
}

// The fixtures, and the argument vector of every call the fetch makes, in order.
std::vector<std::vector<std::string>> write_fixtures(const fs::path& folder) {
  std::vector<std::vector<std::string>> calls;
  // Records one call without the program's name, which BM_fake_client_alone puts in front. The
  // total is 1 search + 50 threads + 50 x 10 messages = 551.
  auto call = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = {"-a", kInbox, "-j", "gmail"};
    args.insert(args.end(), tail.begin(), tail.end());
    calls.push_back(std::move(args));
  };
  // The three days and the limit repeat the arguments given to fetch_email_conversations below;
  // change them together, or the two sides no longer make the same calls.
  call({"search", "newer_than:3d", "--max", std::to_string(kThreads)});
  util::Json threads = util::Json::array();
  const std::string body(800, 'x');
  for (int t = 0; t < kThreads; ++t) {
    const std::string thread = "thread" + std::to_string(t);
    threads.push_back(
        {{"id", thread}, {"messageCount", kMessages}, {"subject", "Subject " + thread}});
    call({"thread", "get", thread});
    util::Json listed = util::Json::array();
    for (int m = 0; m < kMessages; ++m) {
      const std::string id = thread + "m" + std::to_string(m);
      listed.push_back({{"id", id}});
      call({"get", id, "--format", "full"});
      // The messages vary a little: senders rotate among three people and odd messages are unread.
      // Message 3 of thread 2 is "thread2m3", from Person 0, unread, dated 1700000002003, so dates
      // rise with thread and message.
      write(folder / ("message-" + id + ".json"),
            {{"body", body},
             {"headers",
              {{"from", "\"Person " + std::to_string(m % 3) + "\" <person" + std::to_string(m % 3) +
                            "@example.com>"},
               {"to", kInbox + ", Other <other@example.com>"},
               {"cc", ""},
               {"subject", "Subject " + thread}}},
             {"message",
              {{"snippet", "a snippet"},
               {"internalDate", std::to_string(1700000000000 + t * 1000 + m)},
               {"labelIds", {"INBOX", m % 2 ? "UNREAD" : "IMPORTANT"}},
               {"threadId", thread},
               {"payload",
                {{"mimeType", "multipart/mixed"},
                 {"parts", {{{"filename", "a.pdf"}, {"body", {{"size", 10}}}}}}}}}}});
    }
    write(folder / ("thread-" + thread + ".json"), {{"thread", {{"messages", listed}}}});
  }
  write(folder / "search.json", {{"threads", threads}});
  return calls;
}

struct Setup {
  fs::path folder;
  std::vector<std::vector<std::string>> calls;
};

// Made on first use and shared by both benchmarks and main, so the fixtures are written once.
const Setup& setup() {
  static const Setup ready = [] {
    std::string pattern = (fs::temp_directory_path() / "zomet-email-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    // mkdtemp has replaced the X's in pattern itself, so it now names the new folder.
    Setup s{pattern, write_fixtures(pattern)};
    // The fake client is a child process and finds its fixtures through the environment, so this
    // has to be set before any run.
    setenv("FAKE_GOG_DIR", s.folder.c_str(), 1);
    setenv("ZOMET_GOG_BIN", kFake.c_str(), 1);
    return s;
  }();
  return ready;
}

void BM_fetch_email_conversations(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    auto conversations = email::fetch_email_conversations(kInbox, 3, kThreads, {});
    // An incomplete fetch would make fewer calls and look cheap, so a count other than 50
    // conversations ends the benchmark with an error.
    if (!conversations || conversations->size() != kThreads)
      return state.SkipWithError("the fetch failed");
    benchmark::DoNotOptimize(conversations);
  }
}

void BM_fake_client_alone(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    for (const auto& args : s.calls) {
      std::vector<std::string> argv = {kFake.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      // The output is collected but not parsed, which leaves parsing on the fetch's side of the
      // comparison.
      auto run = platform::run_program(argv, "", std::chrono::seconds(45));
      if (!run || !run->status.success()) return state.SkipWithError("the fake client failed");
      benchmark::DoNotOptimize(run->out);
    }
  }
}

// A fixed iteration count becomes part of the benchmark's name, so the "/iterations:3" in main has
// to follow any change here.
BENCHMARK(BM_fake_client_alone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_fetch_email_conversations)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a client that has already exited could end the benchmark by signal
  // instead of returning an error.
  platform::ignore_sigpipe();
  int status = bench_support::run_and_compare(
      argc, argv,
      {{"BM_fetch_email_conversations/iterations:3", "BM_fake_client_alone/iterations:3", 1.2}});
  // The folder is removed only after both benchmarks are done, as each run of the client reads
  // from it.
  fs::remove_all(setup().folder);
  return status;
}
