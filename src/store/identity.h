// Identity rules: how participants become handles and people, the store's e-mail and phone keys,
// and the two repairs of people's names. The ids these rules make are stored in a database that
// other programs read, so each rule is part of the store's format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "util/json.h"

namespace local_state {

// Suffix of WhatsApp personal-account identifiers ("<digits>@s.whatsapp.net").
inline constexpr std::string_view kWhatsAppUserSuffix = "@s.whatsapp.net";

// platform ":" key, where the key is the participant's non-empty string "id", else its string
// "username" (even empty), else the e-mail key of its string "email" when not empty.
std::optional<std::string> participant_handle_id(std::string_view platform,
                                                 const util::Json& participant);

// The same rule over the three members already taken out of a participant object; each is the
// member's text when it is a JSON string, else null.
std::optional<std::string> handle_id_from_members(std::string_view platform, const std::string* id,
                                                  const std::string* username,
                                                  const std::string* email);

// "person:" and the identity hash of the handle id's bytes followed by one byte 0xFF.
std::string new_person_id(std::string_view handle_id);

// White_Space trimmed, then lower-cased by Unicode's default mapping.
std::string email_key(std::string_view address);

// A leading "+" and the ASCII digits; empty (no phone key) when the text has no digit.
std::string normalize_phone(std::string_view text);

// A name that is only an identifier: blank, ending in "@lid" or the WhatsApp user suffix, or
// only ASCII digits (after trimming).
bool is_opaque_display_name(std::string_view name);

// Clears opaque names of people without a contact link; answers how many were cleared.
// Errors: "prepare opaque repair: {}", "query opaque repair: {}", "null opaque name: {}".
util::Result<int64_t> repair_opaque_person_names(Connection& db);

// Names handles and people that have none (or only their id) from the senders of stored
// messages; answers how many rows changed. Errors: "prepare sender-name repair: {}",
// "query sender-name repair: {}", "sender-name row: {}", "repair handle name: {}",
// "repair person name: {}".
util::Result<int64_t> repair_people_names_from_messages(Connection& db);

// A stored message's key.
struct MessageKey {
  std::string platform;
  std::string conversation_id;
  std::string message_id;
};

// The sender-name repair of one snapshot ingest's own writes, for an ingest that runs it inside
// its transaction on a store where the full repair found nothing to do before the transaction
// began (and the opaque-name repair neither, whose cleared names it would otherwise have to
// fill). Then only what the transaction wrote can give it work: the senders of the messages it
// wrote, and the handles of the document's participants that the people pass made or changed,
// and their people, which the messages stored before can name as well. It does what the full
// repair would do after those writes, in the full repair's order.
class IngestSenderNames {
 public:
  // Before the people pass: notes the handles that the document's participants name, as they
  // stand.
  static IngestSenderNames before_people(Connection& db, const util::Json& document);

  // After the people pass, with the messages the ingest wrote. Answers true when it did what the
  // full repair would do. False when it could not be sure (a read failed, or a name it set would
  // let another sender name the same row again, whose order only the full repair knows): then
  // it has changed nothing, and the full repair is left to run.
  bool repair(Connection& db, const std::vector<MessageKey>& written_messages) const;

 private:
  // Each noted handle's state (its names, its person and the person's contact), nothing for a
  // handle not stored.
  std::map<std::string, std::optional<std::string>> before_;
  bool noted_all_ = true;
};

}  // namespace local_state
