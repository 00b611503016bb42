/*
 * Checks how a Messages chat.db becomes conversations: which chats and messages are kept, in what
 * order, and how text, attachments, reactions and errors come out. The fixtures write a database
 * under a temporary home, point HOME at that home and fix the clock at kNow; the tests then call
 * fetch_imessage_conversations, which finds the file through HOME, and compare the result as JSON.
 * Row ids follow insertion order, so the expected ids depend on the order in which chats and
 * messages are written. HOME and the test clock are process-wide state, so both must be set before
 * a fetch, and the code that fixes the clock clears it again.
 */
#include "sources/imessage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>

#include "fixtures/chat_db.h"
#include "support/temp_home.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using fixtures::apple_nanos;

// Noon UTC. Message dates are offsets back from this instant and the expected timestamps are
// worked out from it: 300 minutes earlier is 07:00, 29 minutes earlier is 11:31. Moving it means
// rewriting those strings.
const util::time::TimePoint kNow = sys_days(year{2024} / 5 / 1) + hours(12);

TEST(AppleTime, converts_nanoseconds_since_2001_and_falls_back_to_now) {
  util::time::set_now_for_tests(kNow);
  // 978307200 is the Unix time in seconds of 2001-01-01, which the conversion adds. The largest
  // input whose sum still fits in int64_t is therefore 8,245,064,836,854,775,807 ns; the sum is
  // then exactly the int64_t maximum, which falls in April 2262. One nanosecond more cannot be
  // represented and gives the current time.
  const int64_t largest_held = std::numeric_limits<int64_t>::max() - 978307200LL * 1'000'000'000;
  // Among the negative inputs, exactly one second before 2001 converts, while -1 ns and -1.5 s,
  // which are not whole seconds, give the fixed now. Fractions are cut to milliseconds, so
  // .854775807 prints as .854.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "2001-01-01T00:00:00.000Z"},
      {1'500'000'000, "2001-01-01T00:00:01.500Z"},
      {-1'000'000'000, "2000-12-31T23:59:59.000Z"},
      {-1, "2024-05-01T12:00:00.000Z"},
      {-1'500'000'000, "2024-05-01T12:00:00.000Z"},
      {largest_held, "2262-04-11T23:47:16.854Z"},
      {largest_held + 1, "2024-05-01T12:00:00.000Z"},
      {std::numeric_limits<int64_t>::max(), "2024-05-01T12:00:00.000Z"},
      {std::numeric_limits<int64_t>::min(), "2024-05-01T12:00:00.000Z"},
  };
  for (const auto& [nanos, text] : cases)
    EXPECT_EQ(imessage::apple_nanos_to_iso(nanos), text) << nanos;
  util::time::set_now_for_tests(std::nullopt);
}

// A home folder with a Messages database of five chats, as the reader sees it at kNow.
class MessagesReader : public testing::Test {
 protected:
  // Both members are already initialised when this body runs. HOME must point at user_home before
  // any fetch, since the reader derives the database path from it.
  MessagesReader() {
    fs::create_directories(user_home);
    setenv("HOME", user_home.c_str(), 1);
    util::time::set_now_for_tests(kNow);
    build();
  }
  ~MessagesReader() override { util::time::set_now_for_tests(std::nullopt); }

  // Gives the date column value for a moment m before kNow, so a larger argument means an older
  // row.
  int64_t ago(minutes m) { return apple_nanos(kNow - m); }

  // Insertion order fixes the ids the tests name: the chats become 1 to 5, and the direct chat's
  // rows become messages 1 to 16, with the reactions taking 4 to 11. A row inserted in the middle
  // shifts every later id; append instead, or update the expected JSON.
  void build() {
    fixtures::ChatDb chat_db(fixtures::chat_db_under(user_home));
    const int64_t ann = chat_db.handle("+15551230001");
    const int64_t kid = chat_db.handle("kid@example.com");

    // A direct chat: replies, reactions, an empty row, text from attributedBody, attachments.
    const int64_t direct = chat_db.chat("+15551230001", std::nullopt, {ann});
    chat_db.message(direct, {.text = "first", .date = ago(300min), .handle_id = ann, .guid = "G1"});
    // A set date_read makes an own message "read", and the originator guid G1 resolves to message
    // 1, so replyTo carries the id "1" and not the guid.
    chat_db.message(direct, {.text = "reply to first",
                             .date = ago(240min),
                             .is_from_me = true,
                             .date_read = 1,
                             .guid = "G2",
                             .thread_originator_guid = "G1"});
    // Without date_read the status is "sent". The originator guid matches no message of this chat,
    // so the result has no replyTo at all.
    chat_db.message(direct, {.text = "not read yet",
                             .date = ago(230min),
                             .is_from_me = true,
                             .guid = "G3",
                             .thread_originator_guid = "G-elsewhere"});
    // Adds one reaction row to the direct chat. The handle is ann even for own reactions, which
    // shows that is_from_me decides the sender: the reaction to G2 sent with mine set comes out as
    // "me".
    auto react = [&](int64_t type, const char* target, bool mine, minutes at,
                     std::optional<std::string> text = std::nullopt,
                     std::optional<std::string> emoji = std::nullopt) {
      // Built in two steps because constructing a std::string from a null pointer is undefined; a
      // null target must become an empty optional, which is stored as no guid.
      std::optional<std::string> guid;
      if (target) guid = target;
      chat_db.message(direct, {.text = text,
                               .date = ago(at),
                               .is_from_me = mine,
                               .handle_id = ann,
                               .associated_message_type = type,
                               .associated_message_guid = guid,
                               .associated_message_emoji = emoji});
    };
    // The target guid may follow "p:0/", follow "bp:" or stand bare; the first three rows cover
    // each form. Types 2000 and 2001 map to fixed emoji, the red heart and the thumbs up.
    react(2000, "p:0/G1", false, 200min);
    react(2001, "bp:G2", true, 199min);
    // For type 2006 the emoji comes from its own column and not from the sentence in the text.
    react(2006, "G1", false, 198min, "Reacted \U0001F389 to \u201Cfirst\u201D", "\U0001F389");
    // An empty emoji column gives the pink heart U+1FA77, and the sentence is not used in its
    // place.
    react(2006, "p:1/G2", false, 197min, "Reacted to \u201Creply to first\u201D", "");
    // This row and the three after it add nothing to the expected JSON: type 2007, type 3000, a
    // target that is not among the messages read, and a reaction with no target.
    react(2007, "p:0/G1", false, 196min, "sticker reaction");
    react(3000, "p:0/G1", false, 195min);
    react(2002, "p:0/G-not-kept", false, 194min);
    react(2003, nullptr, false, 193min);
    // Takes id 12 but has no text, body or attachment, so the expected ids jump from 3 to 13.
    chat_db.message(direct, {.date = ago(120min), .handle_id = ann});  // nothing to show
    // An empty text column counts as no text, so the body is read, and its surrounding spaces are
    // trimmed to give "from the body".
    chat_db.message(direct, {.text = "",
                             .date = ago(90min),
                             .handle_id = ann,
                             .attributed_body = fixtures::attributed_body("  from the body ")});
    // With no text, the message takes its type from the attachment. The leading "~" of the
    // filename is expanded to the home folder in the file URL.
    const int64_t image = chat_db.message(
        direct, {.date = ago(60min), .handle_id = ann, .cache_has_attachments = true});
    chat_db.attachment(image, {.filename = "~/Library/Messages/Attachments/a/IMG_1.jpeg",
                               .mime_type = "image/jpeg",
                               .transfer_name = "IMG_1.jpeg"});
    const int64_t many = chat_db.message(
        direct,
        {.text = "look", .date = ago(30min), .handle_id = ann, .cache_has_attachments = true});
    // Six attachments go in and four come out. The sticker flag wins over the image MIME type, and
    // the clip is a video though its MIME type has no slash.
    chat_db.attachment(many,
                       {.filename = "/var/a/s.png", .mime_type = "image/png", .is_sticker = true});
    chat_db.attachment(many,
                       {.filename = "/var/a/clip", .mime_type = "video", .uti = "public.movie"});
    // Without a filename there is nothing to build a URL from, so this one is left out; the next
    // is left out for its pluginPayloadAttachment extension, despite its image MIME type.
    chat_db.attachment(many, {.mime_type = "image/png"});
    chat_db.attachment(many,
                       {.filename = "/var/a/x.pluginPayloadAttachment", .mime_type = "image/png"});
    // With no MIME type the uti alone makes this audio, and the result has no "mime" key. The PDF
    // after it matches no media kind and becomes "file".
    chat_db.attachment(many, {.filename = "/var/a/voice.caf", .uti = "com.apple.coreaudio-format"});
    chat_db.attachment(
        many,
        {.filename = "/var/a/notes.pdf", .mime_type = "application/pdf", .uti = "com.adobe.pdf"});
    // Flagged as having attachments, yet none is joined: the text alone remains.
    chat_db.message(
        direct,
        {.text = "flag only", .date = ago(29min), .handle_id = ann, .cache_has_attachments = true});

    // A group chat with a name; one sender's handle is unknown.
    const int64_t group = chat_db.chat("chat4711", "Family", {ann, kid});
    chat_db.message(group, {.text = "hi all", .date = ago(2880min), .handle_id = kid});
    // No handle row has id 99, so the sender falls back to the number itself, "99".
    chat_db.message(group, {.text = "who is this", .date = ago(2879min), .handle_id = 99});

    // A direct chat with an empty name and no handles joined.
    const int64_t mom = chat_db.chat("mom@example.com", "");
    chat_db.message(mom, {.text = "call me", .date = ago(14400min), .handle_id = 0});

    // Outside the 30-day window.
    const int64_t old = chat_db.chat("+15550000000", std::nullopt);
    // 57600 minutes is 40 days, so this chat appears for 60 days but not for 30.
    chat_db.message(old, {.text = "long ago", .date = ago(57600min)});

    // The most recent activity is reactions only.
    const int64_t reacted = chat_db.chat("+15559999999", std::nullopt);
    // The message itself is 20 days old, but the reactions of the last 24 minutes count as
    // activity and put this chat ahead of the direct one, whose newest row is 29 minutes old.
    chat_db.message(reacted, {.text = "photo?", .date = ago(28800min), .guid = "R0"});
    for (int i = 0; i < 5; ++i)
      chat_db.message(reacted, {.date = ago(minutes(20 + i)),
                                .associated_message_type = 2001,
                                .associated_message_guid = "p:0/R0"});
  }

  // Uses EXPECT because ASSERT cannot return from a function that yields a value. On failure it
  // returns an empty value, so callers should assert the size before they index into it.
  util::Json fetch(uint32_t days, uint32_t chats, uint32_t messages) {
    auto history = imessage::fetch_imessage_conversations(days, chats, messages);
    EXPECT_TRUE(history) << history.error();
    return history ? util::Json(history->conversations) : util::Json();
  }

  // Must stay declared before user_home, whose initialiser calls home.path(); members are
  // initialised in declaration order.
  testing_support::TempHome home;
  fs::path user_home = home.path() / "user";
};

TEST_F(MessagesReader, reads_the_most_recent_chats_with_their_messages_reactions_and_attachments) {
  util::Json chats = fetch(30, 50, 10);
  // Chat 4 is the one of the five left out. The check is fatal because the code below indexes
  // chats 0 to 3.
  ASSERT_EQ(chats.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& chat : chats) ids.push_back(chat["conversationId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "1", "2", "3"}));  // newest activity first

  // Reactions come in the order their rows are read, newest first.
  const util::Json& direct = chats[1];
  EXPECT_EQ(direct["platform"], "imessage");
  EXPECT_EQ(direct["participants"],
            util::Json::parse(R"([{"id":"+15551230001","name":"+15551230001"}])"));
  EXPECT_EQ(direct["lastActivityAt"], "2024-05-01T11:31:00.000Z");
  EXPECT_EQ(direct["unreadCount"], 0);
  const std::string home_text = user_home.string();
  // Messages run oldest first, while reactions within a message run newest first: on message 1 the
  // party emoji (198 minutes ago) precedes the heart (200 minutes ago). HOME is a placeholder for
  // the temporary path.
  const util::Json expected = util::Json::parse(R"([
    {"id":"1","senderId":"+15551230001","text":"first","timestamp":"2024-05-01T07:00:00.000Z",
     "type":"text","isFromMe":false,
     "reactions":[{"emoji":"🎉","senderId":"+15551230001"},{"emoji":"❤️","senderId":"+15551230001"}]},
    {"id":"2","senderId":"me","text":"reply to first","timestamp":"2024-05-01T08:00:00.000Z",
     "type":"text","isFromMe":true,"deliveryStatus":"read","replyTo":{"messageId":"1"},
     "reactions":[{"emoji":"🩷","senderId":"+15551230001"},{"emoji":"👍","senderId":"me"}]},
    {"id":"3","senderId":"me","text":"not read yet","timestamp":"2024-05-01T08:10:00.000Z",
     "type":"text","isFromMe":true,"deliveryStatus":"sent"},
    {"id":"13","senderId":"+15551230001","text":"from the body","timestamp":"2024-05-01T10:30:00.000Z",
     "type":"text","isFromMe":false},
    {"id":"14","senderId":"+15551230001","text":"","timestamp":"2024-05-01T11:00:00.000Z",
     "type":"image","isFromMe":false,
     "attachments":[{"type":"image","url":"file://HOME/Library/Messages/Attachments/a/IMG_1.jpeg",
                     "name":"IMG_1.jpeg","mime":"image/jpeg"}]},
    {"id":"15","senderId":"+15551230001","text":"look","timestamp":"2024-05-01T11:30:00.000Z",
     "type":"text","isFromMe":false,
     "attachments":[{"type":"sticker","url":"file:///var/a/s.png","mime":"image/png"},
                    {"type":"video","url":"file:///var/a/clip","mime":"video"},
                    {"type":"audio","url":"file:///var/a/voice.caf"},
                    {"type":"file","url":"file:///var/a/notes.pdf","mime":"application/pdf"}]},
    {"id":"16","senderId":"+15551230001","text":"flag only","timestamp":"2024-05-01T11:31:00.000Z",
     "type":"text","isFromMe":false}
  ])");
  std::string expected_text = expected.dump();
  // Replaces the first "HOME" found, so no other text in the expected JSON may contain that word.
  // The path goes into the JSON text unescaped and must hold no quotes or backslashes.
  expected_text.replace(expected_text.find("HOME"), 4, home_text);
  EXPECT_EQ(direct["messages"], util::Json::parse(expected_text));
  EXPECT_EQ(direct["lastMessage"], direct["messages"].back());

  const util::Json& group = chats[2];
  EXPECT_EQ(group["name"], "Family");
  EXPECT_EQ(group["conversationType"], "group_dm");
  EXPECT_EQ(group["participants"],
            util::Json::parse(R"([{"id":"+15551230001","name":"+15551230001"},
                                                         {"id":"kid@example.com","name":"kid@example.com"}])"));
  EXPECT_EQ(group["messages"][0]["senderId"], "kid@example.com");
  EXPECT_EQ(group["messages"][1]["senderId"], "99");
  // Delivery status appears only on own messages, and this one was received.
  EXPECT_FALSE(group["messages"][1].contains("deliveryStatus"));

  const util::Json& mom = chats[3];
  EXPECT_EQ(mom["participants"],
            util::Json::parse(R"([{"id":"mom@example.com","name":"mom@example.com"}])"));
  // One chat has no name and the other an empty one; both must come out without a name or a
  // conversation type.
  for (const util::Json* one_to_one : {&direct, &mom}) {
    EXPECT_FALSE(one_to_one->contains("name"));
    EXPECT_FALSE(one_to_one->contains("conversationType"));
  }

  const util::Json& reacted = chats[0];
  ASSERT_EQ(reacted["messages"].size(), 1u);
  // All five reactions attach to the one message, although they carry the same type and sender, so
  // equal reactions are not merged.
  EXPECT_EQ(reacted["messages"][0]["reactions"].size(), 5u);
}

TEST_F(MessagesReader, the_limits_bound_chats_days_and_messages) {
  struct Case {
    uint32_t days, chats, messages;
    std::vector<std::string> ids;
    size_t direct_messages;  // of chat 1, when it is read
  };
  // Each row varies the limits around the 30, 50, 10 baseline. One day keeps only chats 5 and 1,
  // since the group was last active 2879 minutes ago, just under two days. The largest uint32_t
  // must act as no limit on age instead of wrapping the cutoff, and a message limit of 0 still
  // yields one message.
  const Case cases[] = {
      {30, 2, 10, {"5", "1"}, 7},
      {30, 0, 10, {}, 0},
      {60, 50, 10, {"5", "1", "2", "3", "4"}, 7},
      {std::numeric_limits<uint32_t>::max(), 50, 10, {"5", "1", "2", "3", "4"}, 7},
      {1, 50, 10, {"5", "1"}, 7},
      {30, 50, 2, {"5", "1", "2", "3"}, 2},
      {30, 50, 0, {"5", "1", "2", "3"}, 1},
  };
  for (const Case& c : cases) {
    util::Json chats = fetch(c.days, c.chats, c.messages);
    std::vector<std::string> ids;
    for (const auto& chat : chats) ids.push_back(chat["conversationId"]);
    EXPECT_EQ(ids, c.ids) << c.days << " " << c.chats << " " << c.messages;
    // When chat 1 is not returned, as with a chat limit of 0, nothing is compared here and the id
    // list alone decides the case.
    for (const auto& chat : chats)
      if (chat["conversationId"] == "1") {
        EXPECT_EQ(chat["messages"].size(), c.direct_messages);
      }
  }
  // Two messages are the newest two, oldest first.
  util::Json two = fetch(30, 50, 2);
  // Index 1 is the direct chat, because chat 5 has the newer activity.
  EXPECT_EQ(two[1]["messages"][0]["id"], "15");
  EXPECT_EQ(two[1]["messages"][1]["id"], "16");
  EXPECT_EQ(two[1]["lastMessage"]["id"], "16");
  // Rows read for one message hold only reactions: no message, lastMessage null.
  util::Json one = fetch(30, 50, 1);
  // Chat 5 has five reaction rows newer than its only message. With a limit of one the read stops
  // before that sixth row, yet the chat is still listed.
  EXPECT_TRUE(one[0]["messages"].empty());
  EXPECT_TRUE(one[0]["lastMessage"].is_null());
}

// Messages as it writes them: the named group of three, the one-to-one chat named '', photos
// whose text is U+FFFC, the emoji tapback with its emoji column.
class MessagesAsWritten : public testing::Test {
 protected:
  MessagesAsWritten() {
    fs::create_directories(user_home);
    setenv("HOME", user_home.c_str(), 1);
    util::time::set_now_for_tests(kNow);
    fixtures::write_everyday_chat_db(fixtures::chat_db_under(user_home), kNow);
  }
  ~MessagesAsWritten() override { util::time::set_now_for_tests(std::nullopt); }

  // The conversations by id, as JSON.
  std::map<std::string, util::Json> fetch() {
    // The limits are wide enough for the databases written here, but a chat with more than 10
    // messages would be cut to its newest ones.
    auto history = imessage::fetch_imessage_conversations(30, 50, 10);
    EXPECT_TRUE(history) << history.error();
    std::map<std::string, util::Json> out;
    // A failed fetch leaves the map empty. Indexing it with an absent id inserts a null value
    // instead of failing, so tests check sizes first.
    if (history)
      for (const auto& conversation : history->conversations)
        out[conversation.conversationId] = util::Json(conversation);
    return out;
  }

  testing_support::TempHome home;
  fs::path user_home = home.path() / "user";
};

TEST_F(MessagesAsWritten, a_named_group_is_a_named_group_and_its_members_keep_their_own_names) {
  auto chats = fetch();
  ASSERT_EQ(chats.size(), 2u);
  const util::Json& family = chats["1"];
  EXPECT_EQ(family["name"], "Family");
  EXPECT_EQ(family["conversationType"], "group_dm");
  EXPECT_EQ(family["participants"], util::Json::parse(R"([
    {"id":"+15551230001","name":"+15551230001"},
    {"id":"bob@example.com","name":"bob@example.com"},
    {"id":"+15551230003","name":"+15551230003"}])"));

  const util::Json& direct = chats["2"];
  EXPECT_FALSE(direct.contains("name"));
  EXPECT_FALSE(direct.contains("conversationType"));
  EXPECT_EQ(direct["participants"],
            util::Json::parse(R"([{"id":"+15551230001","name":"+15551230001"}])"));
}

TEST_F(MessagesAsWritten, an_attachments_place_is_no_text_and_a_tapback_has_its_own_emoji) {
  auto chats = fetch();
  const util::Json& family = chats["1"]["messages"];
  ASSERT_EQ(family.size(), 2u);
  // The photo alone: no text, typed by its attachment.
  EXPECT_EQ(family[0]["text"], "");
  EXPECT_EQ(family[0]["type"], "image");
  EXPECT_EQ(family[0]["attachments"].size(), 1u);
  // Words and pictures: the words stay, each picture's place marked.
  EXPECT_EQ(family[1]["text"], "Look at these \U0001F4CE\U0001F4CE from the beach");
  EXPECT_EQ(family[1]["type"], "text");
  EXPECT_EQ(family[1]["attachments"].size(), 2u);
  EXPECT_EQ(family[1]["reactions"],
            util::Json::parse(R"([{"emoji":"\ud83c\udf89","senderId":"bob@example.com"}])"));

  // A photo is the chat's newest message: its last message has no text and is an image.
  const util::Json& direct = chats["2"];
  EXPECT_EQ(direct["lastMessage"]["text"], "");
  EXPECT_EQ(direct["lastMessage"]["type"], "image");
  EXPECT_EQ(direct["messages"][0]["text"], "Coming at 7");
}

TEST_F(MessagesAsWritten, a_database_without_the_tapback_emoji_column_is_read_all_the_same) {
  {
    auto db = util::sqlite::Database::open(fixtures::chat_db_under(user_home).string(),
                                           SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error();
    // SQLite refuses to prepare a statement that names a missing column, so the reader cannot name
    // this one unconditionally. The enclosing block destroys db before the fetch.
    ASSERT_TRUE(db->exec("ALTER TABLE message DROP COLUMN associated_message_emoji"));
  }
  auto chats = fetch();
  ASSERT_EQ(chats.size(), 2u);
  // Without the column the emoji is not known: the heart stands in, never the sentence.
  EXPECT_EQ(chats["1"]["messages"][1]["reactions"][0]["emoji"], "\U0001FA77");
}

TEST_F(MessagesAsWritten, attachment_places_in_texts_and_bodies_table) {
  struct Case {
    std::string text;  // written as the text column, or as the body when `in_body`
    bool in_body;
    std::string read;
    std::string type;
  };
  const std::string place = "\uFFFC", mark = "\U0001F4CE";
  // Text made up only of places and white space becomes empty, and the attachment then sets the
  // type. As soon as other words are present, each place turns into the paperclip mark and the
  // type is "text". Keep the list within 10 cases, the message limit used by fetch.
  const std::vector<Case> cases = {
      {place, false, "", "image"},
      {place + place, false, "", "image"},
      {" " + place + "\n", false, "", "image"},
      {place, true, "", "image"},
      {"Look " + place, false, "Look " + mark, "text"},
      {place + " look", true, "" + mark + " look", "text"},
      {"no place at all", false, "no place at all", "text"},
      {"  ", false, "  ", "text"},  // white space alone is kept, as a text without places is
  };
  {
    // The fixture has already written a chat 1 at this path. The exact message count asserted
    // below relies on ChatDb starting from an empty database here.
    fixtures::ChatDb chat_db(fixtures::chat_db_under(user_home));
    const int64_t ann = chat_db.handle("+15551230001");
    const int64_t chat = chat_db.chat("+15551230001", "", {ann});
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // Case i is dated 100 - i minutes ago, so later cases are newer and the oldest-first result
      // lines up with the index. The subtraction is unsigned and would wrap for i above 100.
      fixtures::MessageRow row{.date = apple_nanos(kNow - minutes(100 - i)),
                               .handle_id = ann,
                               .cache_has_attachments = true};
      if (c.in_body)
        row.attributed_body = fixtures::attributed_body(c.text);
      else
        row.text = c.text;
      const int64_t message = chat_db.message(chat, row);
      chat_db.attachment(message, {.filename = "/var/a/" + std::to_string(i) + ".jpeg",
                                   .mime_type = "image/jpeg"});
    }
  }
  auto chats = fetch();
  const util::Json& messages = chats["1"]["messages"];
  ASSERT_EQ(messages.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(messages[i]["text"], cases[i].read) << i;
    EXPECT_EQ(messages[i]["type"], cases[i].type) << i;
  }
}

TEST(MessagesReaderErrors, a_missing_or_unreadable_database_gives_the_texts_of_the_reader) {
  testing_support::TempHome home;
  const fs::path user_home = home.path() / "user";
  fs::create_directories(user_home);
  setenv("HOME", user_home.c_str(), 1);
  EXPECT_EQ(imessage::chat_db_path(), user_home / "Library" / "Messages" / "chat.db");

  // Nothing exists at the path yet, so the error names the full path that was looked for.
  auto missing = imessage::fetch_imessage_conversations(30, 50, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "chat.db not found at " + imessage::chat_db_path().string());

  // Also creates the Library and Messages parents, which stay in place for the database written
  // below.
  fs::create_directories(imessage::chat_db_path());  // there, but no file SQLite can open
  auto unreadable = imessage::fetch_imessage_conversations(30, 50, 10);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Failed to open chat.db: disk I/O error");

  // Works because the directory is empty; fs::remove does not delete one with contents.
  fs::remove(imessage::chat_db_path());
  fixtures::ChatDb partial(imessage::chat_db_path());
  partial.exec("DROP TABLE attachment");
  auto no_table = imessage::fetch_imessage_conversations(30, 50, 10);
  ASSERT_FALSE(no_table);
  // A failure in a query after opening is passed on as SQLite's own text, without the "Failed to
  // open chat.db" prefix.
  EXPECT_EQ(no_table.error(), "no such table: attachment");
}

}  // namespace
