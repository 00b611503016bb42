#include "store/message_text.h"

#include <optional>
#include <string_view>

#include "store/statements.h"
#include "util/json.h"

namespace local_state {

using util::fail;
using util::Status;
using util::sqlite::Statement;

namespace {

using Cell = std::optional<std::string_view>;

// A message row's cells in place, valid until the statement steps; the seventeen columns of
// kMessageColumns, of which platform and conversation_id are only checked.
struct MessageCells {
  std::string_view message_id;
  Cell sender_id, sender_name, text, timestamp, type, reply_to_id;
  std::optional<int64_t> is_from_me;
  Cell edited_at, deleted_at, delivery_status;
  Cell attachments_json, reactions_json, mentions_json, platform_meta_json;
};

// Writes an object's members one after another; the caller gives them in sorted key order, then
// closes the object.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  void close() { out_ += '}'; }

  // Starts a member: its key written, its value to follow in `out`.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    util::append_json_string(out_, name);
    out_ += ':';
    return out_;
  }
  void string(std::string_view name, std::string_view value) {
    util::append_json_string(key(name), value);
  }
  // A text column as insert_string puts it: only when present and not empty.
  void non_empty(std::string_view name, Cell value) {
    if (value && !value->empty()) string(name, *value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A stored JSON column as the document holds it: parsed and written compact, with keys sorted.
// Where an array is wanted, anything but an array gives []; elsewhere, text that is not JSON gives
// null.
void append_stored_json(std::string& out, std::string_view text, bool array_wanted) {
  auto parsed = util::parse_json(text);
  if (!parsed || (array_wanted && !parsed->is_array())) {
    out += array_wanted ? "[]" : "null";
    return;
  }
  out += util::dump_compact(*parsed);
}

}  // namespace

Status append_message_text(std::string& out, const Statement& row) {
  // The cells in column order, so that the first of a wrong storage class gives the error, as
  // map_message reads them.
  RowReader read(row);
  read.text_view();  // platform
  read.text_view();  // conversation_id
  const MessageCells m{
      read.text_view(),          read.optional_text_view(), read.optional_text_view(),
      read.optional_text_view(), read.optional_text_view(), read.optional_text_view(),
      read.optional_text_view(), read.optional_integer(),   read.optional_text_view(),
      read.optional_text_view(), read.optional_text_view(), read.optional_text_view(),
      read.optional_text_view(), read.optional_text_view(), read.optional_text_view()};
  if (read.error()) return fail(*read.error());

  ObjectWriter object(out);
  if (m.attachments_json) append_stored_json(object.key("attachments"), *m.attachments_json, true);
  object.non_empty("deletedAt", m.deleted_at);
  object.non_empty("deliveryStatus", m.delivery_status);
  object.non_empty("editedAt", m.edited_at);
  object.string("id", m.message_id);
  if (m.is_from_me) object.key("isFromMe") += *m.is_from_me != 0 ? "true" : "false";
  if (m.mentions_json) append_stored_json(object.key("mentions"), *m.mentions_json, true);
  object.string("messageId", m.message_id);
  if (m.platform_meta_json)
    append_stored_json(object.key("platformMeta"), *m.platform_meta_json, false);
  if (m.reactions_json) append_stored_json(object.key("reactions"), *m.reactions_json, true);
  if (m.reply_to_id && !m.reply_to_id->empty()) {
    ObjectWriter reply(object.key("replyTo"));
    reply.string("messageId", *m.reply_to_id);
    reply.close();
  }
  object.non_empty("senderId", m.sender_id);
  object.non_empty("senderName", m.sender_name);
  object.non_empty("text", m.text);
  object.non_empty("timestamp", m.timestamp);
  object.non_empty("type", m.type);
  object.close();
  return {};
}

}  // namespace local_state
