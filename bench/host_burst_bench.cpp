// A burst on a long-used store (10,000 conversations, 100,000 messages): four real host processes
// each send 50 "data" messages of 100 conversations as fast as they are acknowledged, while an
// outside writer with a 5-s busy timeout inserts a row every 10 ms. Reports the worst
// acknowledgement and the worst outside insert (aim: each at most 1 s) and checks that every
// conversation and every outside row arrived; a loss fails the run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bridge/frames.h"
#include "fixtures/host_frames.h"
#include "fixtures/store_openings.h"
#include "platform/process.h"
#include "store/open.h"
#include "support/ratio.h"
#include "support/store_fixture.h"
#include "util/files.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// Together these make 4 x 50 x 100 = 20,000 conversations and, at 5 messages each, 100,000
// messages. The totals checked in main are computed from the same constants.
constexpr int kHosts = 4;
constexpr int kDocuments = 50;
constexpr int kConversations = 100;
constexpr int kMessages = 5;

// The ids join the host, document and conversation numbers, so no two conversations of the burst
// share one: host 2, document 7, conversation 31 gives "B2-7-31", and its last message
// "B2-7-31-4". A repeated id could merge rows and make the totals in main look like a loss. The
// leading "B" is what main's counting queries select on.
util::Json data_message(int host, int document) {
  util::Json conversations = util::Json::array();
  for (int c = 0; c < kConversations; ++c) {
    const std::string id =
        "B" + std::to_string(host) + "-" + std::to_string(document) + "-" + std::to_string(c);
    util::Json messages = util::Json::array();
    for (int m = 0; m < kMessages; ++m)
      messages.push_back({{"id", id + "-" + std::to_string(m)},
                          {"senderId", "S" + std::to_string(c % 50)},
                          {"senderName", "Sender " + std::to_string(c % 50)},
                          {"text", "burst message " + std::to_string(m)},
                          {"timestamp", "2024-02-01T00:00:00Z"}});
    conversations.push_back(
        {{"conversationId", id},
         {"name", "Burst " + id},
         {"participants", {{{"id", "S" + std::to_string(c % 50)}, {"name", "Sender"}}}},
         {"lastActivityAt", "2024-02-01T00:00:00Z"},
         {"messages", messages}});
  }
  return {{"type", "data"},
          {"_profile", {{"id", "P" + std::to_string(host)}, {"name", "Burst"}}},
          {"platforms", {{"slack", {{"conversations", conversations}}}}}};
}

// Sends the host's documents one after the other; the worst wait for an acknowledgement, or a
// negative value when one never came.
double run_host(const std::filesystem::path& home, int host) {
  // Frames travel over the child's stdin and stdout, so both must be pipes. ZOMET_HOME points the
  // child at the folder whose store main fills and later counts.
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.environment = {{"ZOMET_HOME", home.string()}};
  auto child = platform::ChildProcess::spawn({ZOMET_EXE, "--native-messaging"}, options);
  if (!child) return -1;
  double worst = 0;
  // The next document is not sent before the reply to the last one has arrived, so a host process
  // has at most one unanswered document.
  for (int document = 0; document < kDocuments; ++document) {
    const std::string frame = native_messaging::encode_frame(data_message(host, document));
    // The clock starts after the frame is built, so the wait covers writing the frame and reading
    // the reply but not making the JSON.
    auto start = Clock::now();
    if (!util::files::write_all((*child)->stdin_fd(), frame)) return -1;
    auto reply = fixtures::read_frame((*child)->stdout_fd(), std::chrono::seconds(60));
    // A failed spawn, write or read, a reply without "ack" and a 60-second silence all end in -1,
    // which discards the waits measured so far and which main counts as a loss.
    if (!reply || reply->find("\"ack\"") == std::string::npos) return -1;
    worst = std::max(worst, Milliseconds(Clock::now() - start).count());
  }
  (*child)->close_stdin();
  (void)(*child)->wait(std::chrono::seconds(20));
  return worst;
}

}  // namespace

int main() {
  // Writing to a host that has exited would otherwise raise SIGPIPE and end the whole benchmark;
  // with the signal ignored the write fails and run_host returns -1.
  platform::ignore_sigpipe();
  auto home = bench_support::make_zomet_home();
  bench_support::fill_store({});
  // The application keeps its own connection open while hosts run.
  auto application = local_state::init(fixtures::process_openings());
  if (!application) return std::fprintf(stderr, "%s\n", application.error().c_str()), 1;

  // The writer thread and main share these while both run, hence the atomics. worst_insert can be
  // a plain double because main reads it only after joining the writer.
  std::atomic<bool> done{false};
  std::atomic<int> inserted{0};
  std::atomic<int> failed{0};
  double worst_insert = 0;
  std::thread writer([&] {
    auto db =
        local_state::Connection::open((home / "data" / "zomet.db").string(), SQLITE_OPEN_READWRITE);
    // With the timeout SQLite keeps retrying a locked database for up to 5 s, so contention shows
    // up as a slow insert before it becomes a failed one. A writer that cannot open the store adds
    // one failure, enough to fail the run.
    if (!db || !db->set_busy_timeout(5'000)) return (void)++failed;
    // The counter gives every row its own key, burst-0, burst-1 and so on, so the rows stored can
    // be compared with the inserts that succeeded.
    for (int i = 0; !done; ++i) {
      auto start = Clock::now();
      auto row = db->exec("INSERT INTO settings (key, value) VALUES ('burst-" + std::to_string(i) +
                          "', 'x')");
      // The wait is recorded before the result is looked at, so a failed insert counts towards the
      // worst time too.
      worst_insert = std::max(worst_insert, Milliseconds(Clock::now() - start).count());
      ++(row ? inserted : failed);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Sized before the threads start; each thread writes only its own element, so no lock is needed.
  std::vector<double> worst_ack(kHosts);
  std::vector<std::thread> hosts;
  auto started = Clock::now();
  // h is captured by value because the loop changes it while the threads are already running.
  for (int h = 0; h < kHosts; ++h) hosts.emplace_back([&, h] { worst_ack[h] = run_host(home, h); });
  // The hosts are joined before done is set, so the outside writer keeps inserting until the last
  // host has finished.
  for (std::thread& host : hosts) host.join();
  double elapsed = Milliseconds(Clock::now() - started).count();
  done = true;
  writer.join();

  // Gives -1 when the statement cannot be prepared or yields no row, a value that can never equal
  // an expected total and so reads as a loss.
  auto count = [&](const std::string& sql) {
    auto statement = application->prepare(sql);
    return statement && *statement->step() ? statement->integer(0).value_or(-1) : -1;
  };
  const int64_t conversations =
      count("SELECT COUNT(*) FROM conversations WHERE conversation_id LIKE 'B%'");
  const int64_t messages = count("SELECT COUNT(*) FROM messages WHERE conversation_id LIKE 'B%'");
  const int64_t rows = count("SELECT COUNT(*) FROM settings WHERE key LIKE 'burst-%'");
  // A host that failed holds -1, which the maximum hides as soon as another host succeeded; that
  // is why negative values are looked for separately below.
  const double worst = *std::max_element(worst_ack.begin(), worst_ack.end());
  const bool lost =
      std::count_if(worst_ack.begin(), worst_ack.end(), [](double w) { return w < 0; }) > 0 ||
      conversations != kHosts * kDocuments * kConversations ||
      messages != kHosts * kDocuments * kConversations * kMessages || failed > 0 ||
      rows != inserted;

  std::printf("%d hosts x %d documents of %d conversations in %.0f ms\n", kHosts, kDocuments,
              kConversations, elapsed);
  bench_support::print_bound("worst acknowledgement", worst, "ms", 1000);
  bench_support::print_bound("worst outside insert", worst_insert, "ms", 1000);
  std::printf(
      "stored: %lld of %d conversations, %lld of %d messages, %lld of %d outside rows (%d "
      "failed)\n",
      static_cast<long long>(conversations), kHosts * kDocuments * kConversations,
      static_cast<long long>(messages), kHosts * kDocuments * kConversations * kMessages,
      static_cast<long long>(rows), inserted.load(), failed.load());
  // Assigning an error destroys the connection held here, so the store is closed before its folder
  // is removed.
  application = util::fail("closed");
  std::filesystem::remove_all(home);
  return lost ? 1 : 0;
}
