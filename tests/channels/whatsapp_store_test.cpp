#include "channels/whatsapp_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/headless_shell.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/time.h"

namespace {

using util::Json;
namespace fs = std::filesystem;

Json message(const std::string& id, const std::string& timestamp, const std::string& text = "hi") {
  return {{"id", id}, {"timestamp", timestamp}, {"text", text}};
}
Json message_frame(const std::string& conversation, const Json& data) {
  return {{"conversationId", conversation}, {"messages", Json::array({data})}};
}
std::vector<std::string> ids(const Json& conversation) {
  std::vector<std::string> out;
  for (const Json& m : conversation["messages"]) out.push_back(m.value("id", "(none)"));
  return out;
}

TEST(WhatsAppStore, bare_number_keeps_what_comes_before_the_device_and_the_domain) {
  struct Case {
    const char* id;
    const char* number;
  } cases[] = {
      {"15551234567:12@s.whatsapp.net", "15551234567"},
      {"15551234567@s.whatsapp.net", "15551234567"},
      {"15551234567:3", "15551234567"},
      {"15551234567", "15551234567"},
      {"a@b:c", "a"},  // the at sign cuts first
      {"@s.whatsapp.net", ""},
      {":1@x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(whatsapp::bare_number(c.id), c.number) << c.id;
}

TEST(WhatsAppStore, frames_without_a_usable_conversation_id_change_nothing) {
  for (const Json& frame :
       {Json{{"messages", {message("m1", "t")}}}, Json{{"conversationId", ""}, {"name", "x"}},
        Json{{"conversationId", 7}, {"name", "x"}},
        Json{{"conversationId", nullptr}, {"name", "x"}}, Json("text"), Json::array()}) {
    whatsapp::Store store;
    whatsapp::upsert_conversation(store, frame);
    EXPECT_TRUE(store.conversations.empty()) << frame;
    EXPECT_FALSE(store.changed) << frame;
  }
}

TEST(WhatsAppStore, merge_rules) {
  struct Case {
    const char* name;
    std::vector<Json> frames;
    std::function<void(const Json& conversation)> check;
  };
  std::vector<Json> fifty_one;
  for (int i = 1; i <= 51; ++i)
    fifty_one.push_back(
        message_frame("c", message("m" + std::to_string(i), "2024-01-01T00:00:00Z")));
  Json no_id = {{"timestamp", "2024-01-01T00:00:00Z"}, {"text", "no id"}};

  std::vector<Case> cases = {
      {"a message with a stored id replaces it in place",
       {message_frame("c", message("m1", "2024-01-01T00:00:01Z", "first")),
        message_frame("c", message("m2", "2024-01-01T00:00:02Z")),
        message_frame("c", message("m1", "2024-01-01T00:00:01Z", "edited"))},
       [](const Json& c) {
         EXPECT_EQ(ids(c), (std::vector<std::string>{"m1", "m2"}));
         EXPECT_EQ(c["messages"][0]["text"], "edited");
         EXPECT_EQ(c["lastMessage"]["id"], "m2");  // an older message edited is not the last
       }},
      {"a message without an id merged twice is stored twice",
       {message_frame("c", no_id), message_frame("c", no_id)},
       [](const Json& c) { EXPECT_EQ(c["messages"].size(), 2u); }},
      {"a message without an id matches a stored empty id",
       {message_frame("c", message("", "2024-01-01T00:00:00Z", "empty id")),
        message_frame("c", no_id)},
       [](const Json& c) {
         ASSERT_EQ(c["messages"].size(), 1u);
         EXPECT_EQ(c["messages"][0]["text"], "no id");
       }},
      {"messages not yet written are all kept, beyond 50 too", fifty_one,
       [](const Json& c) {
         ASSERT_EQ(c["messages"].size(), 51u);
         EXPECT_EQ(c["messages"][0]["id"], "m1");
         EXPECT_EQ(c["messages"][50]["id"], "m51");
       }},
      {"times compare as bytes, not as times",
       {message_frame("c", message("m1", "2024-05-01T10:00:00Z", "first")),
        // 14:30 UTC, later in time, but its text sorts first.
        message_frame("c", message("m2", "2024-05-01T09:30:00-05:00", "second"))},
       [](const Json& c) {
         EXPECT_EQ(c["lastActivityAt"], "2024-05-01T10:00:00Z");
         EXPECT_EQ(c["lastMessage"]["id"], "m1");
         EXPECT_EQ(c["messages"].size(), 2u);
       }},
      {"older history leaves the last message and the activity time",
       {message_frame("c", message("new", "2024-05-02T08:00:00Z")),
        {{"conversationId", "c"},
         {"messages",
          {message("old1", "2024-04-01T08:00:00Z"), message("old2", "2024-04-02T08:00:00Z")}}}},
       [](const Json& c) {
         EXPECT_EQ(c["lastMessage"]["id"], "new");
         EXPECT_EQ(c["lastActivityAt"], "2024-05-02T08:00:00Z");
         EXPECT_EQ(ids(c), (std::vector<std::string>{"new", "old1", "old2"}));
       }},
      {"a newer message of the same time as the last one replaces it",
       {message_frame("c", message("a", "2024-05-02T08:00:00Z")),
        message_frame("c", message("b", "2024-05-02T08:00:00Z"))},
       [](const Json& c) { EXPECT_EQ(c["lastMessage"]["id"], "b"); }},
      {"a message without a time becomes the last message and leaves the activity time",
       {message_frame("c", message("a", "2024-05-02T08:00:00Z")),
        message_frame("c", Json{{"id", "b"}, {"timestamp", 12}})},
       [](const Json& c) {
         EXPECT_EQ(c["lastMessage"]["id"], "b");
         EXPECT_EQ(c["lastActivityAt"], "2024-05-02T08:00:00Z");
       }},
      {"a frame's own keys replace the stored ones before the messages are weighed",
       {message_frame("c", message("a", "2024-05-02T08:00:00Z")),
        {{"conversationId", "c"},
         {"name", "Ann"},
         {"platform", "other"},
         {"lastActivityAt", "2000"},
         {"lastMessage", message("b", "2001-01-01T00:00:00Z")}}},
       [](const Json& c) {
         EXPECT_EQ(c["name"], "Ann");
         EXPECT_EQ(c["platform"], "other");
         EXPECT_EQ(c["lastMessage"]["id"], "b");  // lastMessage alone is the incoming message
         EXPECT_EQ(c["lastActivityAt"], "2001-01-01T00:00:00Z");
         EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "b"}));
       }},
      {"a conversation frame without messages keeps what the frame left",
       {{{"conversationId", "c"}, {"name", "Group"}, {"unreadCount", 3}}},
       [](const Json& c) {
         EXPECT_EQ(c, (Json{{"conversationId", "c"},
                            {"name", "Group"},
                            {"unreadCount", 3},
                            {"platform", "whatsapp"},
                            {"messages", Json::array()}}));
       }},
      {"an empty messages array falls back to lastMessage",
       {{{"conversationId", "c"}, {"messages", Json::array()}, {"lastMessage", message("x", "t")}}},
       [](const Json& c) { EXPECT_EQ(ids(c), (std::vector<std::string>{"x"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whatsapp::Store store;
    for (const Json& frame : c.frames) whatsapp::upsert_conversation(store, frame);
    ASSERT_EQ(store.conversations.size(), 1u);
    EXPECT_TRUE(store.changed);
    c.check(store.conversations.at("c"));
  }
}

TEST(WhatsAppStore, a_written_snapshot_lets_go_of_what_it_wrote_beyond_the_newest_fifty) {
  whatsapp::Store store;
  for (int i = 1; i <= 120; ++i)
    whatsapp::upsert_conversation(store, message_frame("c", message("m" + std::to_string(i), "t")));
  uint64_t written = store.merges;
  // Merged after the snapshot: m1 placed again and m121 new are not written yet.
  whatsapp::upsert_conversation(store, message_frame("c", message("m1", "t", "edited")));
  whatsapp::upsert_conversation(store, message_frame("c", message("m121", "t")));
  whatsapp::forget_written(store, written);
  // m1 heads the list and was not written since its edit, so nothing before it goes.
  EXPECT_EQ(store.conversations.at("c")["messages"].size(), 121u);

  whatsapp::forget_written(store, store.merges);
  std::vector<std::string> kept = ids(store.conversations.at("c"));
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "m72");
  EXPECT_EQ(kept.back(), "m121");
  // The ids still find their messages after the front was dropped.
  whatsapp::upsert_conversation(store, message_frame("c", message("m100", "t", "again")));
  whatsapp::upsert_conversation(store, message_frame("c", message("m1", "t", "back")));
  kept = ids(store.conversations.at("c"));
  ASSERT_EQ(kept.size(), 51u);
  EXPECT_EQ(store.conversations.at("c")["messages"][28]["text"], "again");
  EXPECT_EQ(kept.back(), "m1");
}

TEST(WhatsAppStore, a_discarded_store_is_empty_and_takes_no_more_frames) {
  whatsapp::SharedStore shared;
  {
    auto locked = shared.lock();
    whatsapp::upsert_conversation(**locked, message_frame("c", message("m1", "t")));
  }
  whatsapp::discard(shared);
  auto locked = shared.lock();
  whatsapp::upsert_conversation(**locked, message_frame("c", message("m2", "t")));
  whatsapp::set_own_number(**locked, "15551234567@s.whatsapp.net");
  EXPECT_TRUE((*locked)->conversations.empty());
  EXPECT_FALSE((*locked)->own_number);
  EXPECT_FALSE((*locked)->changed);
}

TEST(WhatsAppStore, the_document_carries_the_account_once_the_own_number_is_known) {
  whatsapp::Store store;
  whatsapp::upsert_conversation(store, message_frame("c1", message("m1", "t")));
  Json before = whatsapp::build_payload_json(store);
  EXPECT_EQ(before["platforms"]["whatsapp"]["accounts"], Json::array());

  store.changed = false;
  whatsapp::set_own_number(store, "@s.whatsapp.net");
  EXPECT_FALSE(store.changed);
  whatsapp::set_own_number(store, "15551234567:4@s.whatsapp.net");
  EXPECT_TRUE(store.changed);

  Json document = whatsapp::build_payload_json(store);
  EXPECT_EQ(document["_profile"], (Json{{"id", "whatsapp"}, {"name", "whatsapp"}}));
  EXPECT_EQ(document["platform"], "whatsapp");
  EXPECT_EQ(document["type"], "data");
  const Json& whatsapp = document["platforms"]["whatsapp"];
  EXPECT_EQ(whatsapp["accounts"], Json::array({{{"id", "whatsapp:15551234567"},
                                                {"platform", "whatsapp"},
                                                {"platformUserId", "15551234567"},
                                                {"displayName", "WhatsApp"},
                                                {"enabled", true}}}));
  EXPECT_EQ(whatsapp["conversations"], Json::array({store.conversations.at("c1")}));
  EXPECT_TRUE(util::time::parse_rfc3339(whatsapp["lastFetched"].get<std::string>()));
  EXPECT_EQ(util::dump_compact(document).substr(0, 12), R"({"_profile":)");
}

class WhatsAppFlusher : public testing::Test {
 protected:
  void start() {
    flusher = std::jthread([this](std::stop_token stop) {
      whatsapp::run_flusher(shell, reading, store, stop, std::chrono::milliseconds(40));
    });
  }
  // Merges all frames under one hold of the lock, so they fall within one tick.
  void merge(const std::vector<Json>& frames) {
    auto locked = store.lock();
    ASSERT_TRUE(locked);
    for (const Json& frame : frames) whatsapp::upsert_conversation(**locked, frame);
  }
  std::vector<platform::RecordedEvent> events() {
    return shell.events_after(0, std::chrono::milliseconds(0));
  }

  testing_support::TempHome home;
  testing_support::LogCapture log;
  platform::HeadlessShell shell;
  std::atomic<bool> reading{true};
  whatsapp::SharedStore store;
  std::jthread flusher;
};

TEST_F(WhatsAppFlusher, many_frames_in_one_tick_give_one_ingest_one_event_and_a_new_change_signal) {
  fs::path signal = home.path() / "events" / "data-changed";
  fs::create_directories(signal.parent_path());
  std::ofstream(signal) << "old";
  start();
  std::vector<Json> frames;
  for (int i = 0; i < 30; ++i)
    frames.push_back(message_frame("c" + std::to_string(i % 3),
                                   message("m" + std::to_string(i), "2024-01-01T00:00:00Z")));
  merge(frames);
  ASSERT_TRUE(log.wait_for("[whatsapp] ingested snapshot: 3 conversations, 30 messages"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several more ticks: nothing new
  EXPECT_EQ(log.count("ingested snapshot"), 1u);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "conversations-updated");
  EXPECT_EQ(sent[0].payload, Json(""));
  EXPECT_NE(*util::files::read_text(signal), "old");
  auto db = testing_support::open_store();
  EXPECT_EQ(
      testing_support::scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp'"),
      "30");

  // A later change is written whole again, with the conversations already stored.
  merge({message_frame("c0", message("m30", "2024-01-02T00:00:00Z"))});
  ASSERT_TRUE(log.wait_for("ingested snapshot: 3 conversations, 31 messages"));
}

TEST_F(WhatsAppFlusher, a_store_that_cannot_be_opened_sends_nothing_and_is_tried_again_at_the_next_tick) {
  std::ofstream(home.path() / "data") << "a file where the data folder belongs";
  start();
  merge({message_frame("c", message("m1", "t"))});
  ASSERT_TRUE(log.wait_for("[whatsapp] ingest failed: Failed to create data dir: "));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(home.path() / "events" / "data-changed"));

  // No further frame comes; the message still reaches the store once it can be opened.
  fs::remove(home.path() / "data");
  ASSERT_TRUE(log.wait_for("[whatsapp] ingested snapshot: 1 conversations, 1 messages"));
  EXPECT_EQ(events().size(), 1u);
  auto db = testing_support::open_store();
  EXPECT_EQ(testing_support::scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp'"), "1");
}

TEST_F(WhatsAppFlusher, the_end_of_the_reading_or_a_stop_writes_what_was_merged_in_a_last_flush) {
  for (bool by_stop : {false, true}) {
    const std::string conversation = by_stop ? "stopped" : "ended";
    SCOPED_TRACE(conversation);
    reading = true;
    start();
    std::vector<Json> frames;
    for (int i = 0; i < 3000; ++i)
      frames.push_back(message_frame(conversation, message(conversation + std::to_string(i), "t")));
    merge(frames);
    if (by_stop)
      flusher.request_stop();
    else
      reading = false;
    flusher.join();  // without a stop it returns by itself
    auto db = testing_support::open_store();
    EXPECT_EQ(testing_support::scalar(db, "SELECT COUNT(*) FROM messages WHERE conversation_id = '" +
                                              conversation + "'"),
              "3000");
  }
}

TEST_F(WhatsAppFlusher, a_last_flush_that_cannot_finish_in_its_bound_says_so) {
  std::ofstream(home.path() / "data") << "a file where the data folder belongs";
  reading = false;
  merge({message_frame("c", message("m1", "t"))});
  flusher = std::jthread([this](std::stop_token stop) {
    whatsapp::run_flusher(shell, reading, store, stop, std::chrono::milliseconds(40),
                          std::chrono::milliseconds(300));
  });
  flusher.join();
  EXPECT_GE(log.count("[whatsapp] ingest failed"), 1u);
  EXPECT_EQ(log.count("[whatsapp] last flush not finished within 300ms"), 1u);
}

TEST_F(WhatsAppFlusher, a_discarded_store_is_not_written_by_the_last_flush) {
  merge({message_frame("c", message("m1", "t"))});
  whatsapp::discard(store);
  reading = false;
  start();
  flusher.join();
  EXPECT_EQ(log.count("ingested snapshot"), 0u);
}

}  // namespace
