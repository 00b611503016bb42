// Whether the memory a burst takes comes back: the application on the headless shell over the
// 10,000-conversation store, its bridge (the fake bridge of the tests) printing 100,000 WhatsApp
// messages over 2,000 chats as fast as it can, then nothing. Each flush is answered as the page
// answers it: it asks what changed. The application's resident memory (this process's: the
// benchmark is the application) is read after setup and the page's first load, once all the
// burst's messages are stored, and 60 s after that; the bench prints the growth at the end
// against +80 MB.
//
// The headless shell has no web view: the page's own memory is not counted, and the shell keeps
// of each event only its name (and a bare text), so the benchmark's record of the events does not
// grow in the process it measures.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/heap.h"
#include "support/ratio.h"
#include "support/store_fixture.h"
#include "support/whatsapp_application.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench_support::whatsapp_conversation_id;
using util::Json;

constexpr int kChats = 2'000;
constexpr int kMessagesEach = 50;
constexpr size_t kBurst = size_t{kChats} * kMessagesEach;
constexpr auto kQuiet = 60s;
constexpr double kAimMegabytes = 80;

// The burst is the bridge's answer to a history request: the frames before its reply, printed
// back to back once the application asks.
void install_bridge(const fs::path& home) {
  Json frames = Json::array();
  for (int m = 0; m < kMessagesEach; ++m)
    for (int c = 0; c < kChats; ++c)
      frames.push_back({{"type", "message"},
                        {"data", bench_support::whatsapp_message(
                                     c, "b" + std::to_string(c) + "_" + std::to_string(m), m)}});
  bench_support::install_whatsapp_bridge(
      home, {{"start", Json::array({bench_support::whatsapp_ready()})},
             {"replies", {{"fetch_history", {{"frames", std::move(frames)}}}}}});
}

double resident_megabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    double kib = 0;
    if (key == "VmRSS:" && status >> kib) return kib * 1024 / 1e6;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

struct Figures {
  double start = 0;
  double burst_end = 0;
  double quiet = 0;
};

Figures measure(const fs::path& home) {
  bench_support::EventNamesShell shell;
  bench_support::WhatsAppApplication application(shell);
  application.dispatch("load_conversations");  // the page's first load
  Figures figures;
  figures.start = resident_megabytes();

  // The request waits for the bridge's reply, which comes after the whole burst; its answer
  // (a time-out included, when storing the burst takes longer) is not what is measured.
  std::jthread request([&application] {
    try {
      application.dispatch("whatsapp_fetch_history",
                           {{"conversationId", whatsapp_conversation_id(0)}});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "burst memory bench: the history request: %s\n", e.what());
    }
  });
  const auto give_up = std::chrono::steady_clock::now() + 10min;
  size_t seen = 0;
  while (bench_support::stored_whatsapp_messages(home) < kBurst) {
    if (std::chrono::steady_clock::now() > give_up)
      throw std::runtime_error("the burst was not stored within ten minutes");
    seen = application.answer_flushes(seen, 1s);
  }
  figures.burst_end = resident_megabytes();
  request.join();

  const auto quiet_end = std::chrono::steady_clock::now() + kQuiet;
  for (auto now = std::chrono::steady_clock::now(); now < quiet_end;
       now = std::chrono::steady_clock::now())
    seen = application.answer_flushes(
        seen, std::chrono::duration_cast<std::chrono::milliseconds>(quiet_end - now));
  figures.quiet = resident_megabytes();
  return figures;
}

}  // namespace

int main() {
  const fs::path home = bench_support::make_application_home();
  int status = 0;
  try {
    bench_support::fill_store(bench_support::StoreShape{});
    install_bridge(home);
    // What filling the store freed is not the application's to keep or give back.
    platform::return_free_heap();
    const Figures figures = measure(home);
    std::printf(
        "resident memory: %.1f MB at the start, %.1f MB once the burst was stored, "
        "%.1f MB %lld s later\n",
        figures.start, figures.burst_end, figures.quiet, static_cast<long long>(kQuiet.count()));
    bench_support::print_bound("growth of the application's resident memory " +
                                   std::to_string(kQuiet.count()) + " s after a burst of " +
                                   std::to_string(kBurst) + " WhatsApp messages over " +
                                   std::to_string(kChats) + " chats",
                               figures.quiet - figures.start, "MB", kAimMegabytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "burst memory bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
