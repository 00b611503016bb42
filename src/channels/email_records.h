// The records of one Gmail inbox's conversations as the fetch builds them, their JSON form for the
// snapshot document (keys sorted; an absent optional field leaves its key out), and the two
// readers of Gmail's message data: address headers and the attachment parts of a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace email {

// A file part of a message; its bytes are never fetched.
struct Attachment {
  std::string type = "file";
  std::string name;
  std::optional<std::string> mime;
  std::optional<int64_t> size;
  std::optional<std::string> attachment_id;
};

struct Participant {
  std::string id;  // the e-mail address
  std::string name;
  std::optional<std::string> email;
};

// The message's headers and labels as Gmail gave them.
struct PlatformMeta {
  std::string from;
  std::string to;
  std::string cc;
  std::string subject;
  std::string snippet;
  std::vector<std::string> labels;
};

struct Message {
  std::string id;
  std::string sender_id;
  std::string sender_name;
  std::string text;
  std::string timestamp;  // RFC 3339 in UTC with milliseconds and "Z"
  std::string type = "email";
  bool is_from_me = false;
  std::string thread_id;
  std::vector<Attachment> attachments;
  PlatformMeta platform_meta;
};

// One Gmail thread with at least one message the store did not hold.
struct Conversation {
  std::string platform = "email";
  std::string conversation_id;
  std::string account_id;
  std::string conversation_type = "email";
  std::optional<std::string> name;
  std::optional<std::string> subject;
  std::vector<Participant> participants;
  std::optional<Message> last_message;
  std::vector<Message> messages;  // only the new ones, oldest first
  std::string last_activity_at;
  uint64_t unread_count = 0;
};

util::Json to_json(const Attachment& attachment);
util::Json to_json(const Participant& participant);
util::Json to_json(const PlatformMeta& meta);
util::Json to_json(const Message& message);
util::Json to_json(const Conversation& conversation);

// "email:" and the inbox address trimmed and lower-cased: the account id of the inbox's documents.
std::string account_id(std::string_view address);

struct Address {
  std::string name;
  std::string address;  // lower-cased
};

// One address header value: `Name <addr>` gives the name (without surrounding quotes) and the
// address; anything else is taken whole, without surrounding quotes, as both. Either may be empty.
Address parse_address(std::string_view text);

// Appends an attachment for `part` when it has a file name, then for each nested part in order.
void extract_attachments(const util::Json& part, std::vector<Attachment>& list);

}  // namespace email
