/*
 * Converts the reader's records to JSON through overloads that the JSON library picks by argument
 * type, so writing a conversation also runs the overloads for its participants and messages, and
 * through these the ones for reactions and attachments. Each overload first assigns a whole
 * object, which replaces whatever `json` held. Optional keys must therefore be added after that
 * assignment, or they would be lost.
 */
#include "sources/imessage_records.h"

namespace imessage {

void to_json(util::Json& json, const Participant& participant) {
  // Every inner pair starts with a string, which makes the outer braces an object rather than an
  // array.
  json = {{"id", participant.id}, {"name", participant.name}};
}

void to_json(util::Json& json, const Reaction& reaction) {
  json = {{"emoji", reaction.emoji}, {"senderId", reaction.senderId}};
}

void to_json(util::Json& json, const Attachment& attachment) {
  json = {{"type", attachment.type}, {"url", attachment.url}};
  if (attachment.name) json["name"] = *attachment.name;
  if (attachment.mime) json["mime"] = *attachment.mime;
}

void to_json(util::Json& json, const Message& message) {
  json = {{"id", message.id},     {"senderId", message.senderId},
          {"text", message.text}, {"timestamp", message.timestamp},
          {"type", message.type}, {"isFromMe", message.isFromMe}};
  if (message.deliveryStatus) json["deliveryStatus"] = *message.deliveryStatus;
  if (!message.reactions.empty()) json["reactions"] = message.reactions;
  if (!message.attachments.empty()) json["attachments"] = message.attachments;
  // An object, not a bare id: a reply to message 42 gives {"messageId": "42"}.
  if (message.replyTo) json["replyTo"] = {{"messageId", *message.replyTo}};
}

void to_json(util::Json& json, const Conversation& conversation) {
  json = {
      {"platform", conversation.platform},         {"conversationId", conversation.conversationId},
      {"participants", conversation.participants}, {"lastMessage", nullptr},
      {"messages", conversation.messages},         {"lastActivityAt", conversation.lastActivityAt},
      {"unreadCount", conversation.unreadCount}};
  if (conversation.name) json["name"] = *conversation.name;
  if (conversation.conversationType) json["conversationType"] = *conversation.conversationType;
  // Replaces the null set above, so the key is there even for a conversation without messages.
  if (conversation.lastMessage) json["lastMessage"] = *conversation.lastMessage;
}

void to_json(util::Json& json, const PlatformState& state) {
  // An empty list of conversations is still written, as [].
  json = {{"enabled", state.enabled},
          {"lastFetched", state.lastFetched},
          {"conversations", state.conversations}};
}

}  // namespace imessage
