/*
 * Turns loosely typed conversation JSON into the records the intelligence program takes. The
 * platforms object is first taken out of the document text; then either one conversation is picked
 * by id and built, or all are built and the latest kept. Lookups that find nothing return an
 * error, whereas building fills gaps with fallbacks, so one malformed member does not cost the
 * whole conversation.
 */
#include "channels/conversation_input.h"

#include <algorithm>
#include <limits>

namespace intelligence {

namespace {

using util::text_member;

// Unsigned numbers are tested first because is_number_integer is true for them as well.
// 9223372036854775808 is one more than int64_t holds and gives nothing, where a cast would turn it
// negative; 2.0 is a floating-point number and gives nothing too.
std::optional<int64_t> whole_number(const util::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

MessageInput message_input(const util::Json& message) {
  MessageInput out;
  // A "senderName" that is there but not a text does not fall back to "senderId".
  bool has_name = message.is_object() && message.contains("senderName");
  out.sender = text_member(message, has_name ? "senderName" : "senderId");
  out.text = text_member(message, "text").value_or("");
  out.timestamp = text_member(message, "timestamp");
  return out;
}

}  // namespace

ConversationInput build_conversation_input(const std::string& platform,
                                           const util::Json& conversation) {
  // Static, so that participants can point to a valid empty array when the member is missing or of
  // another kind; the size and front tests below then need no null check.
  static const util::Json kNone = util::Json::array();
  const util::Json* participants = &kNone;
  if (conversation.is_object()) {
    auto it = conversation.find("participants");
    if (it != conversation.end() && it->is_array()) participants = &*it;
  }

  ConversationInput out;
  out.platform = platform;
  out.conversation_id = text_member(conversation, "conversationId").value_or("");
  if (auto name = text_member(conversation, "name"))
    out.name = *name;
  else if (auto first =
               participants->empty() ? std::nullopt : text_member(participants->front(), "name"))
    out.name = *first;
  else
    out.name = "Unknown";

  // Without a boolean "isDM", 2 participants give true and 3 give false, except on the two
  // platforms named below. A missing list counts as 0 participants and so gives true.
  if (conversation.is_object() && conversation.contains("isDM") &&
      conversation["isDM"].is_boolean())
    out.is_dm = conversation["isDM"].get<bool>();
  else
    out.is_dm = platform == "imessage" || platform == "tinder" || participants->size() < 3;

  out.unread_count = whole_number(conversation, "unreadCount");
  if (conversation.is_object() && conversation.contains("lastMessage"))
    out.last_message = text_member(conversation["lastMessage"], "text");
  if (conversation.is_object() && conversation.contains("messages") &&
      conversation["messages"].is_array()) {
    // Set even for an empty array, so that an empty list and a missing "messages" stay distinct.
    out.messages.emplace();
    for (const util::Json& message : conversation["messages"])
      out.messages->push_back(message_input(message));
  }
  out.last_activity_at = text_member(conversation, "lastActivityAt");
  return out;
}

util::Result<util::Json> document_platforms(const std::string& data) {
  auto document = util::parse_json_or_error(data);
  if (!document) return util::fail("Invalid JSON: " + document.error());
  if (!document->is_object()) return util::fail("No platforms in data");
  auto platforms = document->find("platforms");
  if (platforms == document->end() || !platforms->is_object())
    return util::fail("No platforms in data");
  return std::move(*platforms);
}

util::Result<util::Json> find_conversation(const util::Json& platforms, const std::string& platform,
                                           const std::string& conversation_id) {
  auto entry = platforms.find(platform);
  if (entry == platforms.end()) return util::fail("Platform " + platform + " not found");
  // A platform entry that is not an object, or has no array of conversations, ends in the
  // conversation error and not in the platform one.
  if (entry->is_object()) {
    auto conversations = entry->find("conversations");
    if (conversations != entry->end() && conversations->is_array())
      for (const util::Json& conversation : *conversations)
        if (const std::string* id = util::string_member(conversation, "conversationId");
            id && *id == conversation_id)
          return conversation;
  }
  return util::fail("Conversation " + conversation_id + " not found");
}

std::vector<ConversationInput> newest_conversations(const util::Json& platforms, size_t limit) {
  std::vector<ConversationInput> inputs;
  // util::Json keeps object keys in byte order.
  for (const auto& [platform, entry] : platforms.items()) {
    if (!entry.is_object()) continue;
    auto conversations = entry.find("conversations");
    if (conversations == entry.end() || !conversations->is_array()) continue;
    for (const util::Json& conversation : *conversations)
      inputs.push_back(build_conversation_input(platform, conversation));
  }
  std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) {
    return a.last_activity_at.value_or("") > b.last_activity_at.value_or("");
  });
  // The cut comes after the sort, so the limit applies to all platforms together and not to each.
  if (inputs.size() > limit) inputs.resize(limit);
  return inputs;
}

}  // namespace intelligence
