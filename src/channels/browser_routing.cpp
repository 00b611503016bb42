/*
 * Finds the browser profile that carries an action by settling the sender first: the given
 * connection, else the conversation's, else the platform as a whole. Once a sender is known the
 * search does not widen to another account, since the action would then leave from the wrong one.
 * A profile lookup takes one row, primary sources first, and a row that names this machine counts
 * as no browser.
 */
#include "channels/browser_routing.h"

#include "store/connections.h"
#include "store/statements.h"

namespace actions {
namespace {

constexpr const char* kConversationStatement =
    "SELECT connection_id FROM conversations\n"
    "                 WHERE platform = ?1 AND conversation_id = ?2 AND connection_id IS NOT NULL";
// The platform must match too, so a sender id that belongs to another platform finds no row and
// ends in the sender account error.
constexpr const char* kSenderStatement =
    "SELECT cs.chrome_profile_id\n"
    "                 FROM connections c JOIN connection_sources cs ON cs.connection_id = c.id\n"
    "                 WHERE c.id = ?1 AND c.platform = ?2 AND c.status = 'active'\n"
    "                 ORDER BY cs.is_primary DESC LIMIT 1";
// DISTINCT is needed because the join gives one row per source: a single connection with two
// sources would otherwise count as 2 and be refused as ambiguous.
constexpr const char* kCountStatement =
    "SELECT COUNT(DISTINCT c.id)\n"
    "             FROM connections c JOIN connection_sources cs ON cs.connection_id = c.id\n"
    "             WHERE c.platform = ?1 AND c.status = 'active' AND c.method = 'extension'";
constexpr const char* kPlatformStatement =
    "SELECT cs.chrome_profile_id\n"
    "             FROM connections c JOIN connection_sources cs ON cs.connection_id = c.id\n"
    "             WHERE c.platform = ?1 AND c.status = 'active'\n"
    "             ORDER BY cs.is_primary DESC LIMIT 1";
constexpr const char* kHintStatement =
    "SELECT cn.workspace_hint FROM conversations c JOIN connections cn ON cn.id = c.connection_id\n"
    "         WHERE c.platform = ?1 AND c.conversation_id = ?2";

using local_state::sql::first_optional_text;

// A browser profile from a routing row: present and not this machine.
std::optional<std::string> browser_profile(std::optional<std::string> row) {
  // An absent row does not equal kLocalProfile and passes through as nothing, so callers have one
  // case to test.
  if (row == local_state::kLocalProfile) return std::nullopt;
  return row;
}

}  // namespace

util::Result<std::string> extension_profile_for_action(
    local_state::Connection& db, const std::string& platform,
    const std::optional<std::string>& from_connection_id,
    const std::optional<std::string>& conversation_id) {
  std::optional<std::string> sender = from_connection_id;
  // A given sender wins, and the conversation is looked up only without one. A conversation that
  // has no connection leaves sender empty, and the platform-wide search below decides.
  if (!sender && conversation_id) {
    auto row = first_optional_text(db, kConversationStatement, platform, *conversation_id);
    if (!row) return util::fail(row.error());
    sender = std::move(*row);
  }

  if (sender) {
    auto row = first_optional_text(db, kSenderStatement, *sender, platform);
    if (!row) return util::fail(row.error());
    if (auto profile = browser_profile(std::move(*row))) return *profile;
    return util::fail("No connected browser for " + platform + " sender account " + *sender);
  }

  auto count_statement = db.prepare(kCountStatement);
  if (!count_statement) return util::fail(count_statement.error());
  if (auto bound = count_statement->bind(platform); !bound) return util::fail(bound.error());
  auto count = util::sqlite::first_row(*count_statement,
                                       [](util::sqlite::Statement& row) { return row.integer(0); });
  if (!count) return util::fail(count.error());
  // Two active accounts stop the search, because picking one would be a guess. A count of 0 is not
  // refused here; the lookup below decides.
  if (count->value_or(0) > 1)
    return util::fail(platform + " has multiple active sender accounts; choose fromConnectionId");

  auto profile = platform_browser_profile(db, platform);
  if (!profile) return util::fail(profile.error());
  if (*profile) return **profile;
  return util::fail("No connected browser for " + platform);
}

util::Result<std::optional<std::string>> platform_browser_profile(local_state::Connection& db,
                                                                  const std::string& platform) {
  auto row = first_optional_text(db, kPlatformStatement, platform);
  if (!row) return util::fail(row.error());
  return browser_profile(std::move(*row));
}

std::optional<std::string> workspace_hint_for(local_state::Connection& db,
                                              const std::string& platform,
                                              const std::string& conversation_id) {
  if (platform != "slack") return std::nullopt;
  return first_optional_text(db, kHintStatement, platform, conversation_id).value_or(std::nullopt);
}

}  // namespace actions
