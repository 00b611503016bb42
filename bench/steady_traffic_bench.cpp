// Whether steady traffic costs the application the same in its last minute as in its first:
// the application on the headless shell over the 10,000-conversation store, with the same
// traffic for the whole run: its bridge (the fake bridge of the tests) printing a WhatsApp
// message every 1 to 3 s, in turn to several chats, and a browser host (the real `zomet
// --native-messaging` over its pipes, writing the same store) committing a snapshot of one
// conversation every 2 s, so the application's file watcher sees another process's commits as on
// a user's machine. Each flush is answered as the page answers it: it asks what changed. The
// application's process CPU time is read at each minute mark; the bench prints every minute's,
// and the last against the first (aim: at most 1.3 times), after a minute of warm-up that is not
// compared.
//
// The run lasts 30 minutes; ZOMET_BENCH_MINUTES sets another length (ZOMET_BENCH_MINUTES=3 for a
// quick look). The headless shell has no web view: the page's own work is not counted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/frames.h"
#include "fixtures/host_frames.h"
#include "platform/process.h"
#include "support/ratio.h"
#include "support/store_fixture.h"
#include "support/whatsapp_application.h"
#include "util/files.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench_support::cpu_seconds;
using util::Json;

constexpr int kDefaultMinutes = 30;
constexpr int kWhatsAppChats = 8;
// The pauses between two WhatsApp messages, taken in turn: one every 2 s on average.
constexpr int kWhatsAppEveryMs[] = {1000, 3000, 2000, 1500, 2500};
constexpr auto kHostEvery = 2s;
// The store's conversations the browser host's snapshots are of, taken in turn, and the newest
// messages of a conversation a snapshot holds.
constexpr int kHostConversations = 6;
constexpr size_t kSnapshotMessages = 20;
constexpr double kAim = 1.3;

int run_minutes() {
  const char* set = std::getenv("ZOMET_BENCH_MINUTES");
  if (!set) return kDefaultMinutes;
  const int minutes = std::atoi(set);
  if (minutes < 1) throw std::runtime_error("ZOMET_BENCH_MINUTES is not a number of minutes");
  return minutes;
}

void install_bridge(const fs::path& home) {
  Json chats = Json::array();
  for (int c = 0; c < kWhatsAppChats; ++c)
    chats.push_back(bench_support::whatsapp_conversation_id(c));
  Json intervals = Json::array();
  for (int ms : kWhatsAppEveryMs) intervals.push_back(ms);
  bench_support::install_whatsapp_bridge(
      home, {{"start", Json::array({bench_support::whatsapp_ready()})},
             {"stream", {{"conversationIds", chats}, {"everyMs", intervals}}}});
}

// One browser profile's host, over the application's store: each snapshot is of one of the
// store's conversations with its newest messages, a new one among them.
class BrowserHost {
 public:
  explicit BrowserHost(const fs::path& home) : home_(home) {
    start();
    messages_.resize(kHostConversations);
  }
  ~BrowserHost() { stop(); }
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Sends the next snapshot and waits for the host's acknowledgement, which it gives once the
  // snapshot is committed. A snapshot the host refuses is counted and its text written to
  // standard error, and a new host is started in its place, as the browser starts one when the
  // port closes: the traffic goes on, and the refusal is in the bench's output.
  void send_next() {
    const int c = sent_ % kHostConversations;
    const std::string cid = "C" + std::to_string(c);
    const std::string sender =
        "U" + std::to_string(c * bench_support::StoreShape{}.participants_each);
    auto& newest = messages_[static_cast<size_t>(c)];
    newest.push_back({{"id", cid + "-live-" + std::to_string(sent_)},
                      {"senderId", sender},
                      {"senderName", "Person " + sender},
                      {"text", "live message " + std::to_string(sent_)},
                      {"timestamp", util::time::rfc3339(util::time::now())},
                      {"isFromMe", false}});
    if (newest.size() > kSnapshotMessages) newest.pop_front();
    Json messages = Json::array();
    for (const Json& message : newest) messages.push_back(message);
    const Json conversation = {
        {"conversationId", cid},
        {"name", "Conversation " + cid},
        {"participants", Json::array({{{"id", sender}, {"name", "Person " + sender}}})},
        {"lastActivityAt", newest.back()["timestamp"]},
        {"messages", std::move(messages)}};
    const Json frame = {
        {"type", "data"},
        {"_profile", {{"id", "Default"}, {"name", "Bench"}}},
        {"platforms", {{"slack", {{"conversations", Json::array({conversation})}}}}}};
    if (!util::files::write_all(host_->stdin_fd(), native_messaging::encode_frame(frame)))
      throw std::runtime_error("the browser host's input closed");
    // The host may send the extension other frames (its state) before the acknowledgement.
    for (;;) {
      auto reply = fixtures::read_frame(host_->stdout_fd(), reader_, 60s);
      if (!reply) throw std::runtime_error("the browser host did not acknowledge a snapshot");
      const Json answer = Json::parse(*reply, nullptr, false);
      const std::string type = answer.is_object() ? answer.value("type", "") : "";
      if (type == "ack") break;
      if (type == "error") {
        std::fprintf(stderr, "the browser host refused snapshot %d: %s\n", sent_, reply->c_str());
        ++refused_;
        stop();
        start();
        break;
      }
    }
    ++sent_;
  }
  int sent() const { return sent_; }
  int refused() const { return refused_; }

 private:
  void start() {
    platform::SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.environment = {{"ZOMET_HOME", home_.string()}};
    auto host = platform::ChildProcess::spawn({ZOMET_EXE, "--native-messaging"}, options);
    if (!host) throw std::runtime_error(host.error());
    host_ = std::move(*host);
    reader_ = native_messaging::FrameReader{};
  }
  void stop() {
    host_->close_stdin();
    (void)host_->wait(20s);
  }

  fs::path home_;
  std::unique_ptr<platform::ChildProcess> host_;
  native_messaging::FrameReader reader_;
  std::vector<std::deque<Json>> messages_;
  int sent_ = 0;
  int refused_ = 0;
};

// The application's CPU seconds in each minute of the run, the warm-up's first.
std::vector<double> cpu_per_minute(const fs::path& home, int minutes) {
  bench_support::EventNamesShell shell;
  bench_support::WhatsAppApplication application(shell);
  BrowserHost host(home);
  // The page's first load.
  application.dispatch("load_conversations");

  // Minute 0 is the warm-up, not compared: the chats' first messages, the first commit of
  // another process, the caches filling.
  std::vector<double> spent;
  size_t seen = 0;
  auto now = std::chrono::steady_clock::now();
  auto next_minute = now + 1min;
  auto next_snapshot = now;
  double minute_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  while (static_cast<int>(spent.size()) < minutes + 1) {
    const auto until = std::min(next_minute, next_snapshot);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    seen = application.answer_flushes(seen, std::max(wait, 0ms));
    now = std::chrono::steady_clock::now();
    if (now >= next_snapshot) {
      host.send_next();
      next_snapshot += kHostEvery;
    }
    if (now >= next_minute) {
      const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
      spent.push_back(cpu - minute_start);
      minute_start = cpu;
      next_minute += 1min;
      std::printf("minute %zu: %.3f s of application CPU%s\n", spent.size() - 1, spent.back(),
                  spent.size() == 1 ? " (warm-up)" : "");
      std::fflush(stdout);
    }
  }
  std::printf(
      "traffic: %zu WhatsApp messages stored, %d browser snapshots sent, %d of them "
      "refused\n",
      bench_support::stored_whatsapp_messages(home), host.sent(), host.refused());
  return spent;
}

}  // namespace

int main() {
  const fs::path home = bench_support::make_application_home();
  int status = 0;
  try {
    const int minutes = run_minutes();
    bench_support::fill_store(bench_support::StoreShape{});
    install_bridge(home);
    platform::ignore_sigpipe();
    const std::vector<double> spent = cpu_per_minute(home, minutes);
    std::printf("\nsteady traffic for %d minutes on the 10,000-conversation store\n", minutes);
    bench_support::print_comparison(
        {"application CPU in the last minute", "application CPU in the first minute", kAim},
        spent.back(), spent.at(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "steady traffic bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
