// The file watcher under steady traffic: changes whose signals keep arriving less than a quiet
// period apart still give a pass each longest wait, while they keep arriving.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/file_watcher.h"
#include "support/app_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileWatcherSteady : public testing_support::AppFixture {
 protected:
  FileWatcherSteady() {
    options.watcher.quiet = 1s;
    options.watcher.longest_wait = kLongestWait;
  }
  static constexpr auto kLongestWait = 3s;
};

TEST_F(FileWatcherSteady, changes_closer_than_the_quiet_period_still_refresh_while_they_arrive) {
  const fs::path signal = home.path() / "events" / "data-changed";
  fs::create_directories(signal.parent_path());
  // A writer that stores a conversation and rewrites the change signal four times a quiet period,
  // as a busy browser host does, for four longest waits. Were a pass held back until the changes
  // stopped, the first would come a quiet period after the writer ends.
  std::atomic<bool> writing = true;
  std::jthread writer([&](std::stop_token stop) {
    auto db = testing_support::open_store();
    const auto until = std::chrono::steady_clock::now() + 4 * kLongestWait;
    for (int n = 0; !stop.stop_requested() && std::chrono::steady_clock::now() < until; ++n) {
      testing_support::exec(
          db, "INSERT INTO conversations (platform, conversation_id) VALUES ('slack', 'c" +
                  std::to_string(n) + "')");
      std::ofstream(signal) << "now";
      std::this_thread::sleep_for(250ms);
    }
    writing = false;
  });
  // Two passes, each with the document of what was written before it, while the writes go on.
  auto first = shell.events_after(0, 60s);
  const bool first_while_writing = writing;
  auto second = shell.events_after(first.size(), 60s);
  const bool second_while_writing = writing;
  writer.request_stop();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first[0].name, "conversations-updated");
  EXPECT_EQ(second[0].name, "conversations-changed") << "the page holds the first document";
  EXPECT_TRUE(first_while_writing) << "the first pass waited until the changes stopped";
  EXPECT_TRUE(second_while_writing) << "the second pass waited until the changes stopped";
}

// Under steady traffic in the events folder, with writes beside it that count for nothing (a
// temporary name, a removal), each declare request is still handled within a longest wait of
// being written, in the order written, once each; and once the traffic stops, the last document or
// change holds the last conversation it stored.
TEST_F(FileWatcherSteady,
       requests_are_handled_in_order_while_another_folders_changes_keep_arriving) {
  const fs::path events = home.path() / "events";
  const fs::path requests = home.path() / "requests";
  fs::create_directories(events);
  fs::create_directories(requests);
  std::atomic<int> stored = 0;
  std::jthread writer([&](std::stop_token stop) {
    auto db = testing_support::open_store();
    for (int n = 0; !stop.stop_requested(); ++n) {
      // Each later than the one before, so the document, which lists the latest first, holds it.
      testing_support::exec(
          db,
          "INSERT INTO conversations (platform, conversation_id, last_activity_at) VALUES "
          "('slack', 'load-" +
              std::to_string(n) +
              "', strftime('%Y-%m-%dT%H:%M:%SZ', "
              "'2024-05-01', '+" +
              std::to_string(n) + " seconds'))");
      stored = n + 1;
      std::ofstream(events / "data-changed") << n;
      std::ofstream(events / ".data-changed.1-1.tmp") << n;
      std::ofstream(requests / "left.txt") << n;
      fs::remove(requests / "left.txt");
      // A moment for the rest of the machine; far less than a pass takes.
      std::this_thread::sleep_for(1ms);
    }
  });
  // Waits for the open-connection event of `platform` after event `from`; its index, or nothing.
  auto opened = [&](size_t from, const std::string& platform) -> std::optional<size_t> {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto found = shell.events_after(from, 1s);
      for (size_t i = 0; i < found.size(); ++i)
        if (found[i].name == "open-connection" && found[i].payload == platform) return from + i;
    }
    return std::nullopt;
  };
  const std::vector<std::string> platforms = {"linkedin", "x", "instagram", "tinder"};
  for (const std::string& platform : platforms) {
    const size_t before = shell.event_count();
    const auto written = std::chrono::steady_clock::now();
    std::ofstream(requests / ("declare-" + platform + ".json"))
        << R"({"platform":")" << platform << R"(","profileId":"default"})";
    auto at = opened(before, platform);
    ASSERT_TRUE(at) << platform << " was not declared while the traffic went on";
    // One longest wait, the pass that follows it, and slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - written, 2 * kLongestWait + 5s) << platform;
  }
  writer.request_stop();
  writer.join();

  // The last signal's pass reads everything stored before it.
  const std::string last = "load-" + std::to_string(stored - 1);
  bool whole = false;
  for (size_t seen = 0; !whole;) {
    auto found = shell.events_after(seen, 20s);
    ASSERT_FALSE(found.empty()) << "no document holds " << last;
    seen += found.size();
    // A whole document, or the change a pass sends once the page holds one.
    for (const auto& event : found) {
      const std::string text =
          event.payload.is_string() ? event.payload.get<std::string>() : event.payload.dump();
      if ((event.name == "conversations-updated" || event.name == "conversations-changed") &&
          text.find('"' + last + '"') != std::string::npos)
        whole = true;
    }
  }
  std::vector<std::string> declared;
  for (const auto& event : shell.events_after(0, 0ms))
    if (event.name == "open-connection") declared.push_back(event.payload.get<std::string>());
  EXPECT_EQ(declared, platforms);
}

}  // namespace
