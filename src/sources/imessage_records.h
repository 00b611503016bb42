// The records the Messages history reader produces, and their JSON form: exactly the keys below,
// camelCase, an absent optional or an empty list left out unless noted. Plain data, so the store
// can turn them into a snapshot document without knowing how they were read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace imessage {

struct Participant {
  std::string id;    // the Messages handle: a phone number or e-mail address
  std::string name;  // never omitted
};

struct Reaction {
  std::string emoji;
  std::string senderId;  // "me", or the sender's handle
};

struct Attachment {
  std::string type;  // "sticker", "image", "video", "audio" or "file"
  std::string url;   // "file://" and the path, not percent-encoded
  std::optional<std::string> name;
  std::optional<std::string> mime;
};

struct Message {
  std::string id;
  std::string senderId;
  std::string text;
  std::string timestamp;
  std::string type;
  bool isFromMe = false;
  std::optional<std::string> deliveryStatus;  // own messages only: "read" or "sent"
  std::vector<Reaction> reactions;
  std::vector<Attachment> attachments;
  std::optional<std::string> replyTo;  // the id of the message that started the thread
};

struct Conversation {
  std::string platform = "imessage";
  std::string conversationId;
  std::vector<Participant> participants;
  std::optional<Message> lastMessage;  // written as null when absent
  std::vector<Message> messages;       // oldest first
  std::string lastActivityAt;
  uint32_t unreadCount = 0;
  // The chat's own name; only a group chat has one.
  std::optional<std::string> name = std::nullopt;
  // "group_dm" for a chat of more than one member or with a name of its own; else omitted.
  std::optional<std::string> conversationType = std::nullopt;
  // Not part of the JSON form: the read stopped at kMaxNewMessages, and newer messages of the chat
  // wait for the next read.
  bool behind = false;
};

struct PlatformState {
  bool enabled = true;
  std::string lastFetched;
  std::vector<Conversation> conversations;
};

void to_json(util::Json& json, const Participant& participant);
void to_json(util::Json& json, const Reaction& reaction);
void to_json(util::Json& json, const Attachment& attachment);
void to_json(util::Json& json, const Message& message);
void to_json(util::Json& json, const Conversation& conversation);
void to_json(util::Json& json, const PlatformState& state);

}  // namespace imessage
