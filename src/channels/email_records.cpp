/*
 * Turns inbox records into JSON and reads two pieces of Gmail's message data into record fields.
 * The to_json overloads nest: a conversation converts its participants and messages through
 * json_list, and a message converts its attachments and its Gmail metadata. The readers work the
 * other way: parse_address splits one header value, and extract_attachments walks a tree of parts
 * into a list that the caller owns. No state is shared, so the functions can be called in any
 * order.
 */
#include "channels/email_records.h"

#include <limits>

#include "util/text.h"

namespace email {

namespace {
// Strips each quote at either end, not one matched pair: `""Ann"` gives `Ann`, and a text of
// quotes alone becomes empty. The result is a view into the caller's characters and must not
// outlive them.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// A signed 64-bit integer, however the parser stored it.
std::optional<int64_t> int64_value(const util::Json& value) {
  // Unsigned numbers also count as integers in the later test, so they are taken first; one above
  // 9223372036854775807 does not fit the signed result and gives nothing.
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

template <class T>
void put_optional(util::Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

template <class Record>
util::Json json_list(const std::vector<Record>& records) {
  util::Json list = util::Json::array();
  for (const Record& record : records) list.push_back(to_json(record));
  return list;
}
}  // namespace

util::Json to_json(const Attachment& attachment) {
  util::Json object = {{"type", attachment.type}, {"name", attachment.name}};
  put_optional(object, "mime", attachment.mime);
  put_optional(object, "size", attachment.size);
  put_optional(object, "attachmentId", attachment.attachment_id);
  return object;
}

util::Json to_json(const Participant& participant) {
  util::Json object = {{"id", participant.id}, {"name", participant.name}};
  put_optional(object, "email", participant.email);
  return object;
}

util::Json to_json(const PlatformMeta& meta) {
  return {{"cc", meta.cc},           {"from", meta.from},       {"labels", meta.labels},
          {"snippet", meta.snippet}, {"subject", meta.subject}, {"to", meta.to}};
}

util::Json to_json(const Message& message) {
  util::Json object = {{"id", message.id},
                       {"senderId", message.sender_id},
                       {"senderName", message.sender_name},
                       {"text", message.text},
                       {"timestamp", message.timestamp},
                       {"type", message.type},
                       {"isFromMe", message.is_from_me},
                       {"threadId", message.thread_id},
                       {"platformMeta", to_json(message.platform_meta)}};
  // An empty list leaves the key out, whereas a conversation's "participants" and "messages" are
  // written even as empty arrays.
  if (!message.attachments.empty()) object["attachments"] = json_list(message.attachments);
  return object;
}

util::Json to_json(const Conversation& conversation) {
  util::Json object = {{"platform", conversation.platform},
                       {"conversationId", conversation.conversation_id},
                       {"accountId", conversation.account_id},
                       {"conversationType", conversation.conversation_type},
                       {"participants", json_list(conversation.participants)},
                       {"messages", json_list(conversation.messages)},
                       {"lastActivityAt", conversation.last_activity_at},
                       {"unreadCount", conversation.unread_count}};
  put_optional(object, "name", conversation.name);
  put_optional(object, "subject", conversation.subject);
  if (conversation.last_message) object["lastMessage"] = to_json(*conversation.last_message);
  return object;
}

std::string account_id(std::string_view address) {
  return "email:" + util::text::to_lower(util::text::trim_white_space(address));
}

Address parse_address(std::string_view text) {
  text = util::text::trim_white_space(text);
  // The last brackets count, so earlier ones stay in the name: `"Ann <x>" <ABC>` gives the name
  // `Ann <x>` and the address `abc`.
  const size_t open = text.rfind('<');
  const size_t close = text.rfind('>');
  // The order test keeps the length below from wrapping round when `>` stands before `<`. An empty
  // pair `<>` passes and yields an empty address and, with nothing before it, an empty name.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    Address parsed;
    parsed.address =
        util::text::to_lower(util::text::trim_white_space(text.substr(open + 1, close - open - 1)));
    // The inner trim brings the quotes to the ends so they can be stripped; the outer one removes
    // blanks that stood inside them, so `" Ann " <abc>` gives `Ann`.
    parsed.name = util::text::trim_white_space(
        strip_quotes(util::text::trim_white_space(text.substr(0, open))));
    if (parsed.name.empty()) parsed.name = parsed.address;
    return parsed;
  }
  std::string whole = util::text::to_lower(strip_quotes(text));
  return {whole, whole};
}

void extract_attachments(const util::Json& part, std::vector<Attachment>& list) {
  if (!part.is_object()) return;
  if (const std::string* file_name = util::string_member(part, "filename");
      file_name && !file_name->empty()) {
    Attachment attachment;
    attachment.name = *file_name;
    if (const std::string* mime = util::string_member(part, "mimeType")) attachment.mime = *mime;
    // The file name alone makes an attachment; without a body object, or with a size that is no
    // integer, the matching fields stay unset.
    if (auto body = part.find("body"); body != part.end() && body->is_object()) {
      if (auto size = body->find("size"); size != body->end()) attachment.size = int64_value(*size);
      if (const std::string* id = util::string_member(*body, "attachmentId"))
        attachment.attachment_id = *id;
    }
    list.push_back(std::move(attachment));
  }
  // Nested parts are visited whether or not this part had a file name, since a container part
  // often has none. A nested value that is no object ends only its own branch.
  if (auto parts = part.find("parts"); parts != part.end() && parts->is_array())
    for (const util::Json& nested : *parts) extract_attachments(nested, list);
}

}  // namespace email
