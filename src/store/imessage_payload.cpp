/*
 * Builds the snapshot document for a Messages state, and reads back from the store how far it
 * already holds those chats. Each query prepares its own statement per call, and a database
 * failure stays distinct from an empty answer.
 */
#include "store/imessage_payload.h"

#include "store/statements.h"

namespace local_state {

util::Json imessage_payload_json(util::Json state) {
  // Setting a member by name needs an object, so an array or text state is replaced first.
  util::Json platform = state.is_object() ? std::move(state) : util::Json::object();
  // Replaces any "accounts" the state brought along.
  platform["accounts"] = util::Json::array({{{"displayName", "iMessage"},
                                             {"id", "imessage:local"},
                                             {"platform", "imessage"},
                                             {"platformUserId", "local"}}});
  return {{"_profile", {{"id", "imessage"}, {"name", "imessage"}}},
          {"platforms", {{"imessage", std::move(platform)}}}};
}

util::Result<std::optional<int64_t>> newest_imessage_row(const Connection& db,
                                                         std::string_view conversation_id) {
  // Compared as text, "9" would sort above "10"; the cast orders them as numbers. A "fallback:" id
  // casts to 0.
  auto statement = db.prepare(
      "SELECT CAST(message_id AS INTEGER) FROM messages "
      "WHERE platform = 'imessage' AND conversation_id = ?1 "
      "ORDER BY CAST(message_id AS INTEGER) DESC LIMIT 1");
  if (!statement) return util::fail(statement.error());
  if (auto bound = statement->bind(conversation_id); !bound) return util::fail(bound.error());
  auto row =
      util::sqlite::first_row(*statement, [](util::sqlite::Statement& s) { return s.integer(0); });
  if (!row) return util::fail(row.error());
  return *row;
}

util::Result<std::optional<int64_t>> newest_imessage_row(const Connection& db) {
  // MAX without GROUP BY yields one row even when nothing matches, holding NULL, hence the
  // optional read.
  auto statement = db.prepare(
      "SELECT MAX(CAST(message_id AS INTEGER)) FROM messages WHERE platform = 'imessage'");
  if (!statement) return util::fail(statement.error());
  auto row = util::sqlite::first_row(
      *statement, [](util::sqlite::Statement& s) { return s.optional_integer(0); });
  if (!row) return util::fail(row.error());
  // Flattens two layers: no row, and a row holding NULL.
  return *row ? **row : std::nullopt;
}

util::Result<std::optional<std::string>> imessage_last_activity(Connection& db,
                                                                std::string_view conversation_id) {
  // The conversation upsert overwrites this column without COALESCE, so a later snapshot lacking
  // "lastActivityAt" clears it.
  auto text = sql::first_optional_text(db,
                                       "SELECT last_activity_at FROM conversations WHERE platform "
                                       "= 'imessage' AND conversation_id = ?1",
                                       conversation_id);
  if (!text) return util::fail(text.error());
  return std::move(*text);
}

}  // namespace local_state
