// The page's commands while background work stores much at once: a notification centre with
// 20,000 new records and a WhatsApp bridge printing a burst of 50,000 messages.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/notification_db.h"
#include "sources/notification_record.h"
#include "support/app_fixture.h"
#include "support/fake_bridge.h"

namespace {

using namespace std::chrono_literals;
using util::Json;

constexpr int kNotifications = 20'000;
// Together with kMessagesEach this makes 1,000 × 50 = 50,000 messages, the total the test waits
// for.
constexpr int kConversations = 1'000;
// Must stay at 50 or below: the frames use 10 + m as the seconds of their timestamp, so m = 49
// gives :59 and a 51st message would give :60.
constexpr int kMessagesEach = 50;

class BackgroundPace : public testing_support::AppFixture {
 protected:
  BackgroundPace() {
    // The notification poll begins while the burst is being stored.
    options.notifications.first_wait = 2s;
    // Seconds counted from the Apple epoch rather than the Unix one, the scale the records' times
    // are given in.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        notifications::kAppleEpochOffset;
    std::vector<fixtures::NotificationRecord> records;
    // Times rise by 0.1 s from an hour ago, so the last record (i = 19,999) lies about 1,600 s in
    // the past and none is in the future.
    for (int i = 0; i < kNotifications; ++i)
      records.push_back(
          {"com.example.app" + std::to_string(i % 7),
           fixtures::uuid_bytes(static_cast<uint64_t>(i)),
           fixtures::notification_plist(fixtures::PlistFormat::binary, "Title " + std::to_string(i),
                                        std::nullopt, "Body"),
           now - 3600 + i * 0.1});
    fixtures::NotificationDb(fixtures::NotificationDb::path_in_home(home.path() / "user"))
        .add_all(records);

    Json frames = Json::array();
    // Messages are the outer loop, so neighbouring frames belong to different conversations while
    // each conversation's own messages still come in time order.
    for (int m = 0; m < kMessagesEach; ++m)
      for (int c = 0; c < kConversations; ++c) {
        const std::string id = std::to_string(15551000000 + c) + "@s.whatsapp.net";
        // The underscore keeps message ids distinct: c = 1, m = 23 gives m1_23, while c = 12, m =
        // 3 gives m12_3.
        frames.push_back({{"type", "message"},
                          {"data",
                           {{"conversationId", id},
                            {"id", "m" + std::to_string(c) + "_" + std::to_string(m)},
                            {"senderId", id},
                            {"senderName", "Contact " + std::to_string(c)},
                            {"text", "message " + std::to_string(m)},
                            {"timestamp", "2024-01-01T00:00:" + std::to_string(10 + m) + "Z"}}}});
      }
    bridge.emplace(testing_support::FakeBridge::in_bin(home.path()), Json{{"start", frames}});
  }

  // Counted on a plain connection the test keeps, so the count costs the loop next to nothing.
  std::string count(const std::string& table) {
    // Opened at the first count, not in the constructor, because a read-only open does not create
    // a missing database file.
    if (!reader)
      reader.emplace(*util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READONLY));
    return testing_support::scalar(*reader, "SELECT COUNT(*) FROM " + table);
  }

  std::optional<testing_support::FakeBridge> bridge;
  std::optional<util::sqlite::Database> reader;
};

// The page's reads never wait in WAL mode; its writes (marking a conversation done, an approval,
// a setting) wait for the write lock, which background work holds one short batch at a time.
TEST_F(BackgroundPace,
       commands_polled_every_half_second_are_answered_without_a_gap_over_two_seconds) {
  ASSERT_EQ(value("whatsapp_connect"), "connecting");
  const Json proposed = {{"status", "proposed"}, {"limit", 50}};
  struct Polled {
    const char* name;
    std::vector<std::chrono::steady_clock::time_point> answered;
  };
  Polled read{"list_actions", {}};
  Polled write{"set_conversation_status", {}};
  const auto give_up = std::chrono::steady_clock::now() + 3min;
  auto next = std::chrono::steady_clock::now();
  bool stored = false;
  for (int round = 0; !stored && std::chrono::steady_clock::now() < give_up; ++round) {
    // Sleeps to a fixed schedule: after a round longer than 500 ms the next one starts at once
    // instead of drifting later.
    std::this_thread::sleep_until(next);
    next += 500ms;
    ASSERT_TRUE(value("list_actions", proposed).is_array());
    read.answered.push_back(std::chrono::steady_clock::now());
    // Each round takes the next conversation, wrapping after 1,000. Even rounds write "done" and
    // odd ones "inbox".
    ASSERT_TRUE(value("set_conversation_status",
                      {{"platform", "whatsapp"},
                       {"conversationId",
                        std::to_string(15551000000 + round % kConversations) + "@s.whatsapp.net"},
                       {"status", round % 2 == 0 ? "done" : "inbox"}})
                    .is_null());
    write.answered.push_back(std::chrono::steady_clock::now());
    // Messages are counted only once the notifications are complete, since && stops at the first
    // mismatch.
    stored = count("notifications") == std::to_string(kNotifications) &&
             count("messages") == std::to_string(kConversations * kMessagesEach);
  }
  ASSERT_TRUE(stored) << count("notifications") << " notifications, " << count("messages")
                      << " messages";
  for (const Polled* polled : {&read, &write}) {
    std::chrono::steady_clock::duration longest{};
    // Gaps run from answer to answer, so they include the 500 ms pace: a command on schedule has
    // roughly 1.5 s left before the limit. The wait before the first answer is not measured.
    for (size_t i = 1; i < polled->answered.size(); ++i)
      longest = std::max(longest, polled->answered[i] - polled->answered[i - 1]);
    const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    RecordProperty(std::string(polled->name) + "_longest_gap_ms", static_cast<int>(longest_ms));
    // Compares the untruncated duration, so 2,000.4 ms fails although the message prints 2000.
    EXPECT_LE(longest, 2s) << longest_ms << " ms between two answers of " << polled->name;
  }
}

}  // namespace
