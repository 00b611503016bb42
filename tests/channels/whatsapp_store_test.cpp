/*
 * Follows WhatsApp frames from an in-memory store into the database. The first tests work on the
 * store directly: upsert_conversation merges a frame into a conversation's unwritten messages,
 * take_snapshot moves changes out into a document, and settle, told whether that document was
 * stored, either keeps its messages as written or gives them back. The flusher tests run this
 * cycle on a thread that shares a locked store with the test, and watch log lines, shell events
 * and rows. The last tests send the same frames through differently placed flushes and compare
 * what the database holds.
 */
#include "channels/whatsapp_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "channels/whatsapp.h"
#include "fixtures/store_openings.h"
#include "platform/headless_shell.h"
#include "store/connections.h"
#include "store/ingest.h"
#include "support/eventually.h"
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
  // Json::array is spelled out because a one-element brace list can be taken as a copy of the
  // element instead of an array around it.
  return {{"conversationId", conversation}, {"messages", Json::array({data})}};
}
// What a conversation holds, written and kept first, then unwritten.
Json held(const whatsapp::Conversation& conversation) {
  Json all = Json::array();
  for (const Json& m : conversation.kept) all.push_back(m);
  for (const Json& m : conversation.unwritten) all.push_back(m);
  return all;
}
std::vector<std::string> ids(const whatsapp::Conversation& conversation) {
  std::vector<std::string> out;
  // A message without an id key shows up as "(none)", so a comparison fails readably instead of
  // throwing.
  for (const Json& m : held(conversation)) out.push_back(m.value("id", "(none)"));
  return out;
}
// The conversations of a snapshot document, by id.
std::map<std::string, Json> by_id(const Json& snapshot) {
  // The map sorts by id, so tests that walk it see conversations in text order, whatever their
  // order in the document. If an id came twice, emplace would keep the first.
  std::map<std::string, Json> out;
  for (const Json& c : snapshot["platforms"]["whatsapp"]["conversations"])
    out.emplace(c["conversationId"].get<std::string>(), c);
  return out;
}
std::vector<std::string> message_ids(const Json& conversation) {
  std::vector<std::string> out;
  // This needs a text id in every message: the lookup on a const value has no fallback for a
  // missing key. Messages that came without an id must have been given one by now.
  for (const Json& m : conversation["messages"]) out.push_back(m["id"].get<std::string>());
  return out;
}

TEST(WhatsAppStore, bare_number_keeps_what_comes_before_the_device_and_the_domain) {
  // Traced for the first case: cutting at the at sign leaves "15551234567:12", and cutting at the
  // colon leaves the number. An id that begins with either sign gives the empty text, which
  // set_own_number ignores further down.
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
  // The frames cover a missing, empty, numeric and null id, and two values that are not objects at
  // all, where looking up a key would already be an error.
  for (const Json& frame :
       {Json{{"messages", {message("m1", "t")}}}, Json{{"conversationId", ""}, {"name", "x"}},
        Json{{"conversationId", 7}, {"name", "x"}},
        Json{{"conversationId", nullptr}, {"name", "x"}}, Json("text"), Json::array()}) {
    // A new store for each frame, so a conversation made by one case cannot be mistaken for the
    // work of the next.
    whatsapp::Store store;
    whatsapp::upsert_conversation(store, frame);
    EXPECT_TRUE(store.conversations.empty()) << frame;
    // The flag is what makes a flush happen, so a frame that is dropped must leave it alone as
    // well.
    EXPECT_FALSE(store.changed) << frame;
  }
}

// Each case merges its frames in order into one empty store, all for the conversation "c", and
// then looks at that conversation. Nothing is flushed, so the messages are all in the unwritten
// list and the rules are seen without any trimming.
TEST(WhatsAppStore, merge_rules) {
  struct Case {
    const char* name;
    std::vector<Json> frames;
    // A std::function, so that checks can capture no_id by reference; no_id is declared before the
    // cases and outlives them.
    std::function<void(const whatsapp::Conversation& conversation)> check;
  };
  // One more than the 50 written messages a conversation keeps. The timestamps are all equal, so
  // only ids and order tell the messages apart.
  std::vector<Json> fifty_one;
  for (int i = 1; i <= 51; ++i)
    fifty_one.push_back(
        message_frame("c", message("m" + std::to_string(i), "2024-01-01T00:00:00Z")));
  // There is no id key at all, which is different from an id that is the empty text; the cases
  // below use both.
  Json no_id = {{"timestamp", "2024-01-01T00:00:00Z"}, {"text", "no id"}};

  std::vector<Case> cases = {
      {"a message with a stored id replaces it in place",
       {message_frame("c", message("m1", "2024-01-01T00:00:01Z", "first")),
        message_frame("c", message("m2", "2024-01-01T00:00:02Z", "second")),
        message_frame("c", message("m1", "2024-01-01T00:00:01Z", "edited"))},
       [](const whatsapp::Conversation& c) {
         // The edited m1 stays in first place instead of moving behind m2, so an edit does not
         // reorder the conversation.
         EXPECT_EQ(ids(c), (std::vector<std::string>{"m1", "m2"}));
         EXPECT_EQ(held(c)[0]["text"], "edited");
         // An older message edited is not the last one.
         EXPECT_EQ(c.fields["lastMessage"],
                   (Json{{"text", "second"}, {"timestamp", "2024-01-01T00:00:02Z"}}));
       }},
      {"a message without an id merged twice is stored twice, each under the id of its place",
       {message_frame("c", no_id), message_frame("c", no_id)},
       [&](const whatsapp::Conversation& c) {
         // The second argument is the message's place. The two messages are identical, so without
         // the place in the derivation they would share an id and the second would replace the
         // first.
         EXPECT_EQ(ids(c), (std::vector<std::string>{local_state::fallback_message_id(no_id, 0),
                                                     local_state::fallback_message_id(no_id, 1)}));
       }},
      {"a message without an id matches a stored empty id, and takes its place",
       {message_frame("c", message("m1", "2024-01-01T00:00:00Z")),
        message_frame("c", message("", "2024-01-01T00:00:00Z", "empty id")),
        message_frame("c", no_id), message_frame("c", no_id)},
       [&](const whatsapp::Conversation& c) {
         // Four frames leave three messages: m1 at place 0, the empty id at place 1, which the
         // first message without an id takes over, and the second such message at place 2.
         ASSERT_EQ(c.unwritten.size(), 3u);
         EXPECT_EQ(c.unwritten[1]["text"], "no id");
         EXPECT_EQ(c.unwritten[1]["id"], local_state::fallback_message_id(no_id, 1));
         // The empty id is taken: the next message without one is appended.
         EXPECT_EQ(c.unwritten[2]["id"], local_state::fallback_message_id(no_id, 2));
       }},
      {"something that is not an object is held as an empty message",
       {{{"conversationId", "c"}, {"messages", {"text", 7}}}},
       [](const whatsapp::Conversation& c) {
         // The ids are derived from the elements as they came, the text and the number 7, not from
         // the empty messages held in their stead.
         EXPECT_EQ(held(c),
                   (Json::array({{{"id", local_state::fallback_message_id(Json("text"), 0)}},
                                 {{"id", local_state::fallback_message_id(Json(7), 1)}}})));
       }},
      {"messages not yet written are all kept, beyond 50 too", fifty_one,
       [](const whatsapp::Conversation& c) {
         // The limit of 50 applies to written messages only. Trimming here would drop m1 before it
         // ever reached the database.
         ASSERT_EQ(c.unwritten.size(), 51u);
         EXPECT_EQ(c.unwritten[0]["id"], "m1");
         EXPECT_EQ(c.unwritten[50]["id"], "m51");
       }},
      {"times compare as bytes, not as times",
       {message_frame("c", message("m1", "2024-05-01T10:00:00Z", "first")),
        // 14:30 UTC, later in time, but its text sorts first.
        message_frame("c", message("m2", "2024-05-01T09:30:00-05:00", "second"))},
       [](const whatsapp::Conversation& c) {
         // The texts first differ at the hour, where "1" sorts above "0", so 10:00 wins although
         // the other message, with its offset, is the later moment.
         EXPECT_EQ(c.fields["lastActivityAt"], "2024-05-01T10:00:00Z");
         EXPECT_EQ(c.fields["lastMessage"]["text"], "first");
         EXPECT_EQ(c.unwritten.size(), 2u);
       }},
      {"older history leaves the last message and the activity time",
       {message_frame("c", message("new", "2024-05-02T08:00:00Z", "new")),
        {{"conversationId", "c"},
         {"messages",
          {message("old1", "2024-04-01T08:00:00Z"), message("old2", "2024-04-02T08:00:00Z")}}}},
       [](const whatsapp::Conversation& c) {
         EXPECT_EQ(c.fields["lastMessage"]["text"], "new");
         EXPECT_EQ(c.fields["lastActivityAt"], "2024-05-02T08:00:00Z");
         // Messages are held in the order they arrived, not sorted by time, so the older history
         // stands behind the newer message.
         EXPECT_EQ(ids(c), (std::vector<std::string>{"new", "old1", "old2"}));
       }},
      {"a newer message of the same time as the last one replaces it",
       {message_frame("c", message("a", "2024-05-02T08:00:00Z", "a")),
        message_frame("c", message("b", "2024-05-02T08:00:00Z", "b"))},
       [](const whatsapp::Conversation& c) { EXPECT_EQ(c.fields["lastMessage"]["text"], "b"); }},
      {"a message without a time becomes the last message and leaves the activity time",
       {message_frame("c", message("a", "2024-05-02T08:00:00Z")),
        message_frame("c", Json{{"id", "b"}, {"text", "b"}, {"timestamp", 12}})},
       [](const whatsapp::Conversation& c) {
         // The number 12 is copied into the last message as it came, but it is not a text and so
         // counts as no time when the activity time is weighed.
         EXPECT_EQ(c.fields["lastMessage"], (Json{{"text", "b"}, {"timestamp", 12}}));
         EXPECT_EQ(c.fields["lastActivityAt"], "2024-05-02T08:00:00Z");
       }},
      {"a frame's own keys replace the stored ones before the messages are weighed",
       {message_frame("c", message("a", "2024-05-02T08:00:00Z")),
        {{"conversationId", "c"},
         {"name", "Ann"},
         {"platform", "other"},
         {"lastActivityAt", "2000"},
         {"lastMessage", message("b", "2001-01-01T00:00:00Z", "b")}}},
       [](const whatsapp::Conversation& c) {
         EXPECT_EQ(c.fields["name"], "Ann");
         EXPECT_EQ(c.fields["platform"], "other");
         // lastMessage alone is the incoming message.
         EXPECT_EQ(c.fields["lastMessage"]["text"], "b");
         // The frame first sets the activity time back to "2000", and its message of 2001 then
         // sorts above that. The stored time of 2024 was already replaced, so it plays no part.
         EXPECT_EQ(c.fields["lastActivityAt"], "2001-01-01T00:00:00Z");
         EXPECT_EQ(ids(c), (std::vector<std::string>{"a", "b"}));
       }},
      {"an older lastMessage of its own frame stays the last message",
       {message_frame("c", message("a", "2024-05-02T08:00:00Z", "a")),
        {{"conversationId", "c"}, {"lastMessage", message("b", "2001-01-01T00:00:00Z", "b")}}},
       [](const whatsapp::Conversation& c) {
         // The frame's own lastMessage has replaced the stored one before b is weighed, so b meets
         // itself and not the newer a. The activity time was not in the frame and stays at 2024.
         EXPECT_EQ(c.fields["lastMessage"]["text"], "b");
         EXPECT_EQ(c.fields["lastActivityAt"], "2024-05-02T08:00:00Z");
       }},
      {"a conversation frame without messages keeps what the frame left",
       {{{"conversationId", "c"}, {"name", "Group"}, {"unreadCount", 3}}},
       [](const whatsapp::Conversation& c) {
         // The whole object is compared, so this also shows that no lastMessage or activity time
         // is made up. The platform is filled in because the frame named none; an earlier case
         // shows that a given one wins.
         EXPECT_EQ(c.fields, (Json{{"conversationId", "c"},
                                   {"name", "Group"},
                                   {"unreadCount", 3},
                                   {"platform", "whatsapp"}}));
         EXPECT_TRUE(held(c).empty());
       }},
      {"an empty messages array falls back to lastMessage",
       {{{"conversationId", "c"}, {"messages", Json::array()}, {"lastMessage", message("x", "t")}}},
       [](const whatsapp::Conversation& c) { EXPECT_EQ(ids(c), (std::vector<std::string>{"x"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whatsapp::Store store;
    for (const Json& frame : c.frames) whatsapp::upsert_conversation(store, frame);
    // An ASSERT, since the lookup of "c" below relies on that conversation being there.
    ASSERT_EQ(store.conversations.size(), 1u);
    EXPECT_TRUE(store.changed);
    // The id is queued once however many frames came for it, 51 in one of the cases, so a snapshot
    // does not meet the conversation twice.
    EXPECT_EQ(store.pending, std::vector<std::string>{"c"});
    c.check(store.conversations.at("c"));
  }
}

TEST(WhatsAppStore, a_conversation_named_only_in_messages_takes_its_participants_from_them) {
  const std::string direct = "15551230001@s.whatsapp.net";
  const std::string group = "120363000000000001@g.us";
  struct Case {
    const char* name;
    std::vector<Json> frames;
    std::string conversation;
    Json participants;  // null: the snapshot names none
  };
  // A message by the user, whose sender must not turn up among the participants in any of the
  // cases.
  const Json mine = {{"id", "x"},
                     {"isFromMe", true},
                     {"senderId", "15550001111@s.whatsapp.net"},
                     {"senderName", "Me"},
                     {"text", "mine"}};
  // In the larger group case, 2@ is seen first without a name and is later named Cy without losing
  // first place, while Bo comes second. The message with a sender name but no sender id adds
  // nobody, whereas in a direct chat such a name goes to the other side.
  const std::vector<Case> cases = {
      {"a direct chat: its peer, with the last name the peer's messages gave",
       {message_frame(direct, mine),
        message_frame(direct, {{"id", "a"}, {"senderId", direct}, {"senderName", "Ann"}}),
        message_frame(direct, {{"id", "b"}, {"senderId", direct}, {"senderName", "Ann Lee"}})},
       direct,
       Json::array({{{"id", direct}, {"name", "Ann Lee"}}})},
      {"a direct chat the user alone wrote in: the conversation's other side",
       {message_frame(direct, mine)},
       direct,
       Json::array({{{"id", direct}}})},
      {"a direct chat whose messages name no sender: the other side, with the name given",
       {message_frame(direct, {{"id", "a"}, {"senderName", "Ann"}})},
       direct,
       Json::array({{{"id", direct}, {"name", "Ann"}}})},
      {"a group: its senders other than the user, first seen first",
       {message_frame(group, {{"id", "a"}, {"senderId", "2@s.whatsapp.net"}}),
        message_frame(group, mine),
        message_frame(group, {{"id", "b"}, {"senderId", "1@s.whatsapp.net"}, {"senderName", "Bo"}}),
        message_frame(group, {{"id", "c"}, {"senderId", "2@s.whatsapp.net"}, {"senderName", "Cy"}}),
        message_frame(group, {{"id", "d"}, {"senderName", "nobody"}})},
       group,
       Json::array({{{"id", "2@s.whatsapp.net"}, {"name", "Cy"}},
                    {{"id", "1@s.whatsapp.net"}, {"name", "Bo"}}})},
      {"a group only the user wrote in names none", {message_frame(group, mine)}, group, nullptr},
      {"participants a frame names are the ones written",
       {message_frame(direct, {{"id", "a"}, {"senderId", direct}, {"senderName", "Ann"}}),
        {{"conversationId", direct}, {"participants", Json::array({{{"id", "p"}}})}},
        message_frame(direct, {{"id", "b"}, {"senderId", "q"}, {"senderName", "Q"}})},
       direct,
       Json::array({{{"id", "p"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whatsapp::Store store;
    for (const Json& frame : c.frames) whatsapp::upsert_conversation(store, frame);
    // The participants are looked for in the snapshot, since that is the document that gets
    // written.
    Json conversation = by_id(whatsapp::take_snapshot(store)).at(c.conversation);
    // A missing key is turned into null here, so one comparison covers both the cases with
    // participants and the one without.
    EXPECT_EQ(conversation.contains("participants") ? conversation["participants"] : Json(),
              c.participants);
  }
}

// A burst over many conversations leaves the store holding a bounded number of written
// messages: those written longest ago go first, the conversations written last keep theirs, and
// nothing unwritten is ever let go.
TEST(WhatsAppStore, the_written_messages_kept_in_all_stay_within_their_bound) {
  whatsapp::Store store;
  // kMaxKeptMessages / kMaxMessages full conversations would fill the bound exactly. Twice as many
  // make sure that the earlier ones have to give their messages up.
  const size_t chats = 2 * whatsapp::kMaxKeptMessages / whatsapp::kMaxMessages;
  for (size_t c = 0; c < chats; ++c) {
    for (size_t m = 0; m < whatsapp::kMaxMessages; ++m)
      whatsapp::upsert_conversation(
          store, message_frame("c" + std::to_string(c),
                               message("m" + std::to_string(c) + "-" + std::to_string(m), "t")));
    // Flushing after each conversation fixes the order of writing as c0, c1 and so on, which is
    // the order the messages are let go in.
    whatsapp::settle(store, whatsapp::take_snapshot(store), true);
  }
  // Merged after the last flush: unwritten, and kept whatever the bound.
  for (size_t m = 0; m < 3 * whatsapp::kMaxMessages; ++m)
    whatsapp::upsert_conversation(store,
                                  message_frame("c0", message("late" + std::to_string(m), "t")));

  size_t kept = 0;
  for (const auto& [id, conversation] : store.conversations) kept += conversation.kept.size();
  EXPECT_LE(kept, whatsapp::kMaxKeptMessages);
  // The lower limit guards against dropping too much: the store may fall short of the bound by one
  // conversation's messages, not more.
  EXPECT_GE(kept, whatsapp::kMaxKeptMessages - whatsapp::kMaxMessages);
  EXPECT_EQ(store.conversations.at("c" + std::to_string(chats - 1)).kept.size(),
            whatsapp::kMaxMessages)
      << "the conversation written last keeps its messages";
  EXPECT_TRUE(store.conversations.at("c0").kept.empty()) << "the one written first gave its up";
  EXPECT_EQ(store.conversations.at("c0").unwritten.size(), 3 * whatsapp::kMaxMessages);
}

TEST(WhatsAppStore, a_snapshot_holds_what_changed_and_a_stored_one_keeps_the_newest_fifty_written) {
  whatsapp::Store store;
  // 120 is more than twice the 50 that are kept, so it is plain whether the snapshot carries all
  // the messages and the trimming comes only after the write.
  for (int i = 1; i <= 120; ++i)
    whatsapp::upsert_conversation(store, message_frame("c", message("m" + std::to_string(i), "t")));
  whatsapp::upsert_conversation(store, {{"conversationId", "quiet"}, {"name", "Quiet"}});
  Json first = whatsapp::take_snapshot(store);
  EXPECT_FALSE(store.changed);
  ASSERT_EQ(by_id(first).size(), 2u);
  EXPECT_EQ(by_id(first).at("c")["messages"].size(), 120u);
  // Merged while the snapshot is written: m1 placed again and m121 new.
  whatsapp::upsert_conversation(store, message_frame("c", message("m1", "t", "edited")));
  // Both frames arrive between taking and settling. They belong to the next flush, so settling the
  // first snapshot must neither mark them as written nor lose them.
  whatsapp::upsert_conversation(store, message_frame("c", message("m121", "t")));
  whatsapp::settle(store, std::move(first), true);
  // This reference is used to the end of the test, across further merges and flushes, so those
  // have to leave the conversation in its place in the store.
  const whatsapp::Conversation& c = store.conversations.at("c");
  // Of m1 to m120 the last 50 stay, which begins at 120 - 50 + 1 = 71.
  ASSERT_EQ(c.kept.size(), 50u);
  EXPECT_EQ(c.kept.front()["id"], "m71");
  EXPECT_EQ(c.kept.back()["id"], "m120");

  // The next flush writes only what came since: one conversation, its two messages.
  Json second = whatsapp::take_snapshot(store);
  auto conversations = by_id(second);
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(message_ids(conversations.at("c")), (std::vector<std::string>{"m1", "m121"}));
  EXPECT_EQ(conversations.at("c")["messages"][0]["text"], "edited");
  whatsapp::settle(store, std::move(second), true);
  // The 50 kept messages m71 to m120 are joined by m1 and m121, which makes 52, so the two oldest,
  // m71 and m72, go. That leaves m73 in front, m1 at index 48 and m121 last. m1 is appended
  // because its earlier version was no longer kept.
  std::vector<std::string> kept = ids(c);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "m73");
  EXPECT_EQ(kept[48], "m1");
  EXPECT_EQ(kept.back(), "m121");
  // A message written again replaces its kept version.
  whatsapp::upsert_conversation(store, message_frame("c", message("m100", "t", "again")));
  // m100 was in the middle of the kept messages. Writing it again removes that copy and puts the
  // new one at the end, so the messages last written are the last to be dropped.
  whatsapp::settle(store, whatsapp::take_snapshot(store), true);
  kept = ids(c);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "m100"), 1);
  EXPECT_EQ(c.kept.back()["text"], "again");
  // Nothing changed: the snapshot holds no conversation and the store stays unchanged.
  EXPECT_EQ(by_id(whatsapp::take_snapshot(store)).size(), 0u);
  EXPECT_FALSE(store.changed);
}

TEST(WhatsAppStore, an_unstored_snapshot_gives_back_what_it_took_behind_nothing_merged_since) {
  whatsapp::Store store;
  for (const char* id : {"m1", "m2", "m3"})
    whatsapp::upsert_conversation(store, message_frame("c", message(id, "t", "old")));
  whatsapp::upsert_conversation(store, {{"conversationId", "d"}, {"name", "D"}});
  Json snapshot = whatsapp::take_snapshot(store);
  // Taking a snapshot moves the messages out of the store, so until it is settled the document
  // holds the only copy of them.
  EXPECT_TRUE(store.conversations.at("c").unwritten.empty());
  whatsapp::upsert_conversation(store, message_frame("c", message("m2", "t", "new")));
  whatsapp::upsert_conversation(store, message_frame("c", message("m4", "t", "new")));
  // Settled as not stored: the messages are put back from the document, so a failed write loses
  // nothing.
  whatsapp::settle(store, std::move(snapshot), false);
  // The flag has to come back too; otherwise nothing would be tried again until another frame
  // arrived.
  EXPECT_TRUE(store.changed);
  const whatsapp::Conversation& c = store.conversations.at("c");
  // The returned m1 and m3 go in front of what was merged meanwhile. The old m2 is dropped,
  // because a newer m2 is already waiting and must not be overwritten.
  EXPECT_EQ(ids(c), (std::vector<std::string>{"m1", "m3", "m2", "m4"}));
  EXPECT_EQ(c.unwritten[2]["text"], "new");
  // Both conversations are written by the next flush.
  auto again = by_id(whatsapp::take_snapshot(store));
  // Conversation d has no messages, only a name, and must be queued again all the same.
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(message_ids(again.at("c")), (std::vector<std::string>{"m1", "m3", "m2", "m4"}));
}

TEST(WhatsAppStore, a_snapshot_takes_at_most_its_batch_and_leaves_the_rest_for_the_next) {
  whatsapp::Store store;
  for (int i = 0; i < 7; ++i)
    whatsapp::upsert_conversation(store, message_frame("a", message("a" + std::to_string(i), "t")));
  whatsapp::upsert_conversation(store, message_frame("b", message("b0", "t")));
  // Each snapshot as its conversations and their messages: a conversation counts one against the
  // batch, and each of its messages one.
  std::vector<std::vector<std::string>> snapshots;
  while (store.changed) {
    // With a batch of 4, the first snapshot is a plus three messages and so is the second. The
    // third is a plus a6, which makes 2, and b plus b0, which makes 4. The changed flag stays set
    // while anything is left, and that drives the loop.
    Json snapshot = whatsapp::take_snapshot(store, 4);
    std::vector<std::string>& taken = snapshots.emplace_back();
    for (const auto& [id, c] : by_id(snapshot)) {
      taken.push_back(id);
      for (const std::string& m : message_ids(c)) taken.push_back(m);
    }
    whatsapp::settle(store, std::move(snapshot), true);
  }
  EXPECT_EQ(snapshots,
            (std::vector<std::vector<std::string>>{
                {"a", "a0", "a1", "a2"}, {"a", "a3", "a4", "a5"}, {"a", "a6", "b", "b0"}}));
}

TEST(WhatsAppStore, a_discarded_store_is_empty_and_takes_no_more_frames) {
  whatsapp::SharedStore shared;
  {
    // The inner block gives the lock up before discard is called on the shared store itself.
    auto locked = shared.lock();
    whatsapp::upsert_conversation(**locked, message_frame("c", message("m1", "t")));
  }
  whatsapp::discard(shared);
  auto locked = shared.lock();
  // A frame that arrives after the discard is dropped instead of filling the store again, and so
  // is the own number. The changed flag stays clear, so no flush is asked for.
  whatsapp::upsert_conversation(**locked, message_frame("c", message("m2", "t")));
  whatsapp::set_own_number(**locked, "15551234567@s.whatsapp.net");
  EXPECT_TRUE((*locked)->conversations.empty());
  EXPECT_FALSE((*locked)->own_number);
  EXPECT_FALSE((*locked)->changed);
}

TEST(WhatsAppStore, the_document_carries_the_account_once_the_own_number_is_known) {
  whatsapp::Store store;
  whatsapp::upsert_conversation(store, message_frame("c1", message("m1", "t")));
  Json before = whatsapp::take_snapshot(store);
  // The key is present with an empty list before the number is known, so a reader of the document
  // need not handle its absence.
  EXPECT_EQ(before["platforms"]["whatsapp"]["accounts"], Json::array());
  whatsapp::settle(store, std::move(before), true);

  // The bare number of this id is empty, so it counts as no number and causes no flush.
  whatsapp::set_own_number(store, "@s.whatsapp.net");
  EXPECT_FALSE(store.changed);
  // The device suffix :4 and the domain are cut off, which gives the account id
  // whatsapp:15551234567 checked below.
  whatsapp::set_own_number(store, "15551234567:4@s.whatsapp.net");
  EXPECT_TRUE(store.changed);

  Json document = whatsapp::take_snapshot(store);
  EXPECT_EQ(document["_profile"], (Json{{"id", "whatsapp"}, {"name", "whatsapp"}}));
  EXPECT_EQ(document["platform"], "whatsapp");
  EXPECT_EQ(document["type"], "data");
  const Json& whatsapp = document["platforms"]["whatsapp"];
  EXPECT_EQ(whatsapp["accounts"], Json::array({{{"id", "whatsapp:15551234567"},
                                                {"platform", "whatsapp"},
                                                {"platformUserId", "15551234567"},
                                                {"displayName", "WhatsApp"},
                                                {"enabled", true}}}));
  // A new own number writes every conversation again, with its kept messages.
  ASSERT_EQ(whatsapp["conversations"].size(), 1u);
  // m1 was already written and settled above, so it can only come from the kept messages; those
  // are what a conversation is written again from.
  EXPECT_EQ(message_ids(whatsapp["conversations"][0]), std::vector<std::string>{"m1"});
  // The time differs from run to run, so only its format is checked.
  EXPECT_TRUE(util::time::parse_rfc3339(whatsapp["lastFetched"].get<std::string>()));
  // The first 12 characters are the brace, the quoted key and the colon. The underscore sorts
  // before the lowercase letters, which puts _profile first in the dump.
  EXPECT_EQ(util::dump_compact(document).substr(0, 12), R"({"_profile":)");
  whatsapp::settle(store, std::move(document), true);

  // The same number again (a bridge that says "ready" once more) changes nothing: the account
  // is stored already.
  whatsapp::set_own_number(store, "15551234567@s.whatsapp.net");
  EXPECT_FALSE(store.changed);
  EXPECT_TRUE(store.pending.empty());
}

// Runs the flusher on its own thread against a real database in a temporary home folder. The test
// plays the part of the bridge's reader: it merges frames, rings the bell and finally clears the
// reading flag. It then waits on the log and the shell's events, not on fixed sleeps.
class WhatsAppFlusher : public testing::Test {
 protected:
  void start() {
    flusher = std::jthread([this](std::stop_token stop) {
      // The 40 ms tick keeps the tests short; a failed write is tried again at that pace.
      whatsapp::run_flusher(shell, fixtures::process_openings(), reading, store, stop,
                            std::chrono::milliseconds(40));
    });
  }
  // Merges all frames under one hold of the lock, so they fall within one tick, and rings the
  // flusher's bell as the bridge's reader does.
  void merge(const std::vector<Json>& frames) {
    {
      auto locked = store.lock();
      ASSERT_TRUE(locked);
      for (const Json& frame : frames) whatsapp::upsert_conversation(**locked, frame);
    }
    // The bell is rung after the lock is released, so the flusher does not wake only to wait for
    // it.
    store.bell.ring();
  }
  // The bridge's output has ended, as its reader tells the flusher.
  void end_reading() {
    // The flag is cleared before the bell rings, so a flusher woken by it already sees that the
    // reading has ended.
    reading = false;
    store.bell.ring();
  }
  std::vector<platform::RecordedEvent> events() {
    // With a wait of zero this returns the events already sent, which suits checks that nothing
    // was sent.
    return shell.events_after(0, std::chrono::milliseconds(0));
  }

  testing_support::TempHome home;
  testing_support::LogCapture log;
  platform::HeadlessShell shell;
  std::atomic<bool> reading{true};
  whatsapp::SharedStore store;
  // Declared last and so destroyed first: the jthread asks for a stop and joins while the store,
  // shell, log and home folder it uses still exist, also when an ASSERT leaves the test early.
  std::jthread flusher;
};

TEST_F(WhatsAppFlusher, many_frames_in_one_tick_give_one_ingest_one_event_and_a_new_change_signal) {
  fs::path signal = home.path() / "events" / "data-changed";
  fs::create_directories(signal.parent_path());
  // The known content makes a rewrite visible; the mere existence of the file would prove nothing
  // here.
  std::ofstream(signal) << "old";
  start();
  std::vector<Json> frames;
  // i % 3 spreads the 30 messages evenly over c0, c1 and c2, ten each, which gives the counts in
  // the log line below.
  for (int i = 0; i < 30; ++i)
    frames.push_back(message_frame("c" + std::to_string(i % 3),
                                   message("m" + std::to_string(i), "2024-01-01T00:00:00Z")));
  merge(frames);
  ASSERT_TRUE(log.wait_for("[whatsapp] ingested snapshot: 3 conversations, 30 messages"));
  // The event follows the log line.
  auto sent = shell.events_after(0, std::chrono::seconds(10));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "conversations-updated");
  EXPECT_EQ(sent[0].payload, Json(""));
  // The change signal is rewritten after the event.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return *util::files::read_text(signal, util::files::FileKind::document) != "old"; }));
  auto db = testing_support::open_store();
  EXPECT_EQ(
      testing_support::scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp'"),
      "30");

  // Each later change is written alone, and nothing is written again in between.
  merge({message_frame("c0", message("m30", "2024-01-02T00:00:00Z"))});
  ASSERT_TRUE(log.wait_for("[whatsapp] ingested snapshot: 1 conversations, 1 messages"));
  merge({message_frame("c1", message("m31", "2024-01-02T00:00:00Z")),
         message_frame("c1", message("m32", "2024-01-02T00:00:00Z"))});
  ASSERT_TRUE(log.wait_for("[whatsapp] ingested snapshot: 1 conversations, 2 messages"));
  // Three merges gave three flushes, so ticks without a change wrote nothing. The database then
  // holds 30 + 1 + 2 = 33 messages.
  EXPECT_EQ(log.count("ingested snapshot"), 3u);
  EXPECT_EQ(shell.events_after(2, std::chrono::seconds(10)).size(), 1u);
  EXPECT_EQ(
      testing_support::scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp'"),
      "33");
}

TEST_F(WhatsAppFlusher,
       a_store_that_cannot_be_opened_sends_nothing_and_is_tried_again_at_the_next_tick) {
  // A plain file under the folder's name makes creating the data folder fail, and so every write
  // until it is removed.
  std::ofstream(home.path() / "data") << "a file where the data folder belongs";
  start();
  merge({message_frame("c", message("m1", "t"))});
  ASSERT_TRUE(log.wait_for("[whatsapp] ingest failed: Failed to create data dir: "));
  // Listeners are told of new data only after it is stored, so a failed write sends no event and
  // leaves no change signal.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(home.path() / "events" / "data-changed"));

  // No further frame comes; the message still reaches the store once it can be opened.
  fs::remove(home.path() / "data");
  ASSERT_TRUE(log.wait_for("[whatsapp] ingested snapshot: 1 conversations, 1 messages"));
  // The event follows the log line.
  EXPECT_EQ(shell.events_after(0, std::chrono::seconds(10)).size(), 1u);
  auto db = testing_support::open_store();
  EXPECT_EQ(
      testing_support::scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp'"),
      "1");
}

TEST_F(WhatsAppFlusher, the_end_of_the_reading_or_a_stop_writes_what_was_merged_in_a_last_flush) {
  for (bool by_stop : {false, true}) {
    // Both rounds share one home folder and so one database; separate conversation ids keep the
    // second count from being met by the first round's rows.
    const std::string conversation = by_stop ? "stopped" : "ended";
    SCOPED_TRACE(conversation);
    // The round before left the flag cleared, and a flusher started that way would go straight to
    // its last flush.
    reading = true;
    start();
    std::vector<Json> frames;
    for (int i = 0; i < 3000; ++i)
      frames.push_back(message_frame(conversation, message(conversation + std::to_string(i), "t")));
    merge(frames);
    if (by_stop)
      flusher.request_stop();
    else
      end_reading();
    flusher.join();  // without a stop it returns by itself
    // The store is read only after the join, when the last flush is over, so the count needs no
    // waiting.
    auto db = testing_support::open_store();
    EXPECT_EQ(
        testing_support::scalar(
            db, "SELECT COUNT(*) FROM messages WHERE conversation_id = '" + conversation + "'"),
        "3000");
  }
}

TEST_F(WhatsAppFlusher, a_last_flush_that_cannot_finish_in_its_bound_says_so) {
  std::ofstream(home.path() / "data") << "a file where the data folder belongs";
  // Cleared before the thread starts, so the flusher goes to its last flush without waiting for
  // more frames.
  reading = false;
  merge({message_frame("c", message("m1", "t"))});
  // Started by hand, because start() does not pass the bound on the last flush, here 300 ms. The
  // blocking file is never removed, so no attempt can succeed and only the bound ends the thread.
  flusher = std::jthread([this](std::stop_token stop) {
    whatsapp::run_flusher(shell, fixtures::process_openings(), reading, store, stop,
                          std::chrono::milliseconds(40), std::chrono::milliseconds(300));
  });
  flusher.join();
  // How many attempts fit into 300 ms depends on the machine, so at least one is asked for, while
  // the closing message must come exactly once.
  EXPECT_GE(log.count("[whatsapp] ingest failed"), 1u);
  EXPECT_EQ(log.count("[whatsapp] last flush not finished within 300ms"), 1u);
}

TEST_F(WhatsAppFlusher, a_discarded_store_is_not_written_by_the_last_flush) {
  merge({message_frame("c", message("m1", "t"))});
  // The message was merged but not written when the store was discarded, so a last flush that
  // still wrote it would show up in the log.
  whatsapp::discard(store);
  reading = false;
  start();
  flusher.join();
  EXPECT_EQ(log.count("ingested snapshot"), 0u);
}

}  // namespace

namespace {

// Every row that flushes leave in the store, leaving out what two stores of the same content
// differ in: when a row was written, and the connection's id (made at random; its platform and
// external id stand for it).
std::string store_rows() {
  auto db = testing_support::open_store();
  // In SQL, joining a text with NULL gives NULL, so COALESCE keeps the platform visible for a
  // connection without an external id.
  const std::string connection =
      "(SELECT c.platform || '/' || COALESCE(c.external_id, '') FROM connections c "
      "WHERE c.id = connection_id)";
  // The columns are named one by one so that those which differ between runs can be left out. The
  // order matters too: the flush test searches for conversation rows by their first five values.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"conversations",
       "platform, conversation_id, account_id, conversation_type, name, last_activity_at, "
       "unread_count, has_replied, last_message_text, last_message_at, participants_json, "
       "platform_meta_json, subject, avatar_url, owner_id, is_active, created_at_platform, kind, " +
           connection},
      {"messages",
       "platform, conversation_id, message_id, account_id, sender_id, sender_name, text, "
       "timestamp, type, thread_id, reply_to_id, is_from_me, edited_at, deleted_at, "
       "delivery_status, attachments_json, reactions_json, mentions_json, platform_meta_json, " +
           connection},
      {"message_raw", "platform, conversation_id, message_id, raw_json"},
      {"people", "id, display_name, contact_record_id"},
      {"person_handles",
       "id, person_id, platform, account_id, platform_user_id, username, display_name, email, "
       "phone"},
      {"person_identifiers", "kind, value, person_id"},
      {"conversation_participants", "platform, conversation_id, handle_id"},
      {"connections", "platform, external_id, status, method, handle, display_name"},
      {"connection_sources", "chrome_profile_id, account_id, is_primary"},
  };
  // Each row becomes one JSON array and the rows are sorted by that text, so the order of
  // insertion does not show. COALESCE turns an empty table into an empty text, and the table name
  // heads each block so that a difference can be located.
  std::string out;
  for (const auto& [table, columns] : tables)
    out += table + ":\n" +
           testing_support::scalar(db,
                                   "SELECT COALESCE(group_concat(r, char(10)), '') FROM "
                                   "(SELECT json_array(" +
                                       columns + ") AS r FROM " + table + " ORDER BY r)") +
           "\n";
  return out;
}

Json line(const std::string& type, const Json& data) {
  return {{"type", type}, {"data", data}};
}

Json text_message(const std::string& conversation, const std::string& id, const std::string& sender,
                  const std::string& name, const std::string& timestamp) {
  Json m = {{"conversationId", conversation}, {"senderId", sender},     {"senderName", name},
            {"text", "text of " + id},        {"timestamp", timestamp}, {"isFromMe", false}};
  // An empty id argument leaves the key out altogether. A message whose id is the empty text has
  // to be given it afterwards, as the flush test does.
  if (!id.empty()) m["id"] = id;
  return m;
}

}  // namespace

// Feeds the same frames twice, once with a flush after each step and once with a single run of
// flushes at the end, and expects equal rows. The frames are chosen for what depends on timing:
// edits of written messages, messages without ids, an account that becomes known late, older
// history, and more messages than are kept.
TEST(WhatsAppStoreFlushes,
     flushes_of_the_frames_as_they_come_leave_the_rows_of_one_flush_of_them_all) {
  const std::string ann = "15551110001@s.whatsapp.net", eve = "15554440004@s.whatsapp.net";
  const std::string dora = "15553330003@s.whatsapp.net", hal = "15556660006@s.whatsapp.net";
  const std::string group = "120363000000000001@g.us";
  const std::string bob = "15552220002@s.whatsapp.net", cid = "15557770007@s.whatsapp.net";
  const std::string me = "15550001111@s.whatsapp.net";
  auto from_me_in = [&](const std::string& conversation, const std::string& id) {
    return Json{{"conversationId", conversation},
                {"id", id},
                {"senderId", me},
                {"senderName", "Me"},
                {"text", "mine"},
                {"timestamp", "2024-03-01T10:05:00Z"},
                {"isFromMe", true}};
  };
  // It has the id and time of the a1 in the first step. With a flush after each step the edit has
  // to update a row already written, while otherwise it is merged in memory; the row must end up
  // the same.
  Json edited_a1 = text_message(ann, "a1", ann, "Ann", "2024-03-01T09:00:00Z");
  edited_a1["reactions"] = Json::array({{{"emoji", "+1"}}});
  edited_a1["editedAt"] = "2024-03-01T11:00:00Z";
  Json with_raw = text_message(ann, "a3", ann, "Ann", "2024-03-01T09:30:00Z");
  with_raw["raw"] = {{"key", {{"id", "a3"}}}};
  Json empty_id = text_message(ann, "", ann, "Ann", "2024-03-01T09:40:00Z");
  empty_id["id"] = "";

  // Four steps are filled by hand; the fifth gets nothing but its share of the 60 messages spread
  // out below.
  std::vector<std::vector<Json>> steps(5);
  steps[0] = {
      line(
          "conversation",
          {{"conversationId", ann},
           {"name", "Ann"},
           {"conversationType", "dm"},
           {"participants", Json::array({{{"id", ann}, {"name", "Ann"}}})},
           {"unreadCount", 2},
           {"messages", Json::array({text_message(ann, "a1", ann, "Ann", "2024-03-01T09:00:00Z"),
                                     text_message(ann, "a2", me, "Me", "2024-03-01T09:10:00Z")})}}),
      // Named for the account before the account is known: stored once it is.
      line("conversation",
           {{"conversationId", eve},
            {"accountId", "whatsapp:15550001111"},
            {"name", "Eve"},
            {"messages",
             Json::array({text_message(eve, "e1", eve, "Eve", "2024-03-01T08:00:00Z"),
                          text_message(eve, "e2", eve, "Eve", "2024-03-01T08:01:00Z")})}}),
  };
  steps[1] = {
      line("message", with_raw),
      line("message", text_message(group, "g1", bob, "Bob", "2024-03-01T10:00:00Z")),
      line("message", from_me_in(group, "g2")),
      line("message", text_message(group, "g3", cid, "Cid", "2024-03-01T10:02:00Z")),
      line("message", text_message(dora, "d1", dora, "Dora", "2024-03-01T10:04:00Z")),
      line("message", from_me_in(dora, "d2")),
      line("message", text_message(ann, "", ann, "Ann", "2024-03-01T09:35:00Z")),
      line("message", empty_id),
      // Without an id: takes the place of the one with the empty id.
      line("message", text_message(ann, "", ann, "Ann", "2024-03-01T09:45:00Z")),
  };
  steps[2] = {
      {{"type", "ready"}, {"data", {{"selfId", "15550001111:3@s.whatsapp.net"}}}},
      line("message", edited_a1),
      line("message", text_message(eve, "e3", eve, "Eve", "2024-03-01T08:02:00Z")),
  };
  steps[3] = {
      // Older history: the last message and the activity time stay.
      line("conversation",
           {{"conversationId", ann},
            {"unreadCount", 0},
            {"messages",
             Json::array({text_message(ann, "h1", ann, "Ann", "2024-02-01T09:00:00Z"),
                          text_message(ann, "h2", ann, "Ann", "2024-02-02T09:00:00Z")})}}),
      line("message", text_message(group, "g4", bob, "Bob", "2024-03-01T12:00:00Z")),
  };
  // More than the written messages kept in memory, spread over the flushes.
  for (int m = 0; m < 60; ++m)
    steps[1 + m % 4].push_back(
        line("message", text_message(hal, "x" + std::to_string(m), hal, "Hal",
                                     "2024-03-02T00:00:" + std::to_string(10 + m % 50) + "Z")));

  auto rows_after = [&](bool flush_each_step) {
    // Each run has its own home folder, so it starts from an empty database and the rows of the
    // first cannot help the second.
    testing_support::TempHome home;
    {
      auto db = testing_support::open_store();
      EXPECT_TRUE(local_state::ensure_declared(db, "whatsapp", "local", "WhatsApp"));
    }
    platform::HeadlessShell shell;
    whatsapp::SharedStore store;
    local_state::SharedConnection connection(fixtures::process_openings());
    auto flush = [&](size_t batch) {
      while ((*store.lock())->changed) {
        // The lock lasts for this statement alone. It is free during the write and taken again to
        // settle, so frames could be merged while the database is busy.
        Json snapshot = whatsapp::take_snapshot(**store.lock(), batch);
        const bool stored = whatsapp::ingest_snapshot(shell, connection, snapshot);
        // A failed write would leave the store marked as changed and this loop without an end; the
        // ASSERT leaves the lambda instead.
        ASSERT_TRUE(stored);
        whatsapp::settle(**store.lock(), std::move(snapshot), stored);
      }
    };
    for (const std::vector<Json>& step : steps) {
      // The frame is copied, so the steps stay as they are for the second run.
      for (Json frame : step) whatsapp::handle_bridge_line(shell, store, frame);
      // A batch of 7 holds one conversation and at most six of its messages, so a step is split
      // over several snapshots, and the places of messages without ids must still count on across
      // them.
      if (flush_each_step) flush(7);
    }
    // In the run without flushes in between, this writes everything; in the other it finds only
    // what the steps left over.
    flush(whatsapp::kFlushBatch);
    return store_rows();
  };
  std::string one_by_one, all_at_once;
  {
    SCOPED_TRACE("a flush after each step");
    one_by_one = rows_after(true);
  }
  {
    SCOPED_TRACE("one flush of every frame");
    all_at_once = rows_after(false);
  }
  EXPECT_EQ(one_by_one, all_at_once);

  // What the rows hold: every message once, the conversations known from their messages with
  // participants and a name, the account's conversation stored.
  EXPECT_NE(all_at_once.find(R"(["whatsapp","120363000000000001@g.us",null,null,"Bob, Cid")"),
            std::string::npos)
      << all_at_once;
  EXPECT_NE(all_at_once.find(R"(["whatsapp","15553330003@s.whatsapp.net",null,null,"Dora")"),
            std::string::npos)
      << all_at_once;
  EXPECT_NE(all_at_once.find(R"(["whatsapp","15554440004@s.whatsapp.net","whatsapp:15550001111")"),
            std::string::npos)
      << all_at_once;
}

TEST(WhatsAppStoreFlushes, messages_without_an_id_are_each_written_once_however_the_flushes_fall) {
  testing_support::TempHome home;
  platform::HeadlessShell shell;
  whatsapp::Store store;
  local_state::SharedConnection connection(fixtures::process_openings());
  auto flush = [&] {
    // A snapshot takes a limited batch, so flushing goes on until the store no longer reports a
    // change.
    while (store.changed) {
      Json snapshot = whatsapp::take_snapshot(store);
      const bool stored = whatsapp::ingest_snapshot(shell, connection, snapshot);
      ASSERT_TRUE(stored);
      whatsapp::settle(store, std::move(snapshot), stored);
    }
  };
  auto without_id = [](int n) {
    // The messages differ in their text alone, so ids that came out equal would show as fewer rows
    // than messages.
    return Json{{"text", "message " + std::to_string(n)}, {"timestamp", "2024-01-01T00:00:00Z"}};
  };
  // More than the written messages kept, then more after each flush, and the kept ones written
  // again beside a new own number.
  for (int n = 0; n < 55; ++n)
    whatsapp::upsert_conversation(store, message_frame("c", without_id(n)));
  flush();
  for (int n = 55; n < 58; ++n) {
    whatsapp::upsert_conversation(store, message_frame("c", without_id(n)));
    flush();
  }
  // A new own number writes the kept messages once more. They must land on their existing rows,
  // which works only if the ids derived for them have stayed the same.
  whatsapp::set_own_number(store, "15550001111@s.whatsapp.net");
  flush();
  auto db = testing_support::open_store();
  // 55 + 3 = 58. The first count would rise if a message were written under a second id, and both
  // would fall if one message had overwritten another.
  EXPECT_EQ(
      testing_support::scalar(db, "SELECT COUNT(*) || ' ' || COUNT(DISTINCT text) FROM messages"),
      "58 58");
}
