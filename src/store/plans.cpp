/*
 * Lists the extension connections that matter to one browser profile, and removes a profile
 * together with the connections it alone served. The listing is a single query whose rows become
 * PlanEntry values. Removal runs inside one write transaction and depends on its order:
 * sole-source connections are found while the profile's source rows still exist, then deleted with
 * their contents, then the profile's remaining source rows are dropped, and last a new primary is
 * chosen where one is lacking. The to_json overloads turn either result into the JSON given out.
 */
#include "store/plans.h"

#include <vector>

#include "store/record_json.h"
#include "store/statements.h"

namespace local_state {

using sql::run;
using util::fail;
using util::Result;
using util::Status;
using util::sqlite::Statement;

namespace {

// Braced initialisers are evaluated left to right, so these reads follow the column order of the
// plan query. The SELECT list, this list and the fields of PlanEntry must change together.
Result<PlanEntry> read_entry(const Statement& row) {
  RowReader read(row);
  PlanEntry entry{read.text(),    read.optional_text(), read.optional_text(),
                  read.text(),    read.text(),          read.text(),
                  read.flag(),    read.optional_text(), read.optional_text(),
                  read.integer(), read.optional_text()};
  return read.finish(std::move(entry));
}

// Messages, raw messages and statuses are deleted by this pair, as a conversation id is matched
// together with its platform.
struct ConversationKey {
  std::string platform;
  std::string conversation_id;
};

// Deletes one connection that only the removed profile served, with its conversations and
// their messages, raw messages and statuses; answers how many conversations went.
Result<uint64_t> delete_sole_source_connection(Connection& db, const std::string& connection_id) {
  // The keys are collected before any delete, because the conversation rows are what ties the
  // connection to its messages. Once those rows are gone, the messages could not be found from the
  // connection id.
  auto keys = read_rows(
      db, {"prepare convo keys: ", "query convo keys: ", "collect convo keys: "},
      "SELECT platform, conversation_id FROM conversations WHERE connection_id = ?1",
      [](Statement& s) -> Result<ConversationKey> {
        auto platform = s.text(0);
        if (!platform) return fail(platform.error());
        auto conversation_id = s.text(1);
        if (!conversation_id) return fail(conversation_id.error());
        return ConversationKey{std::move(*platform), std::move(*conversation_id)};
      },
      connection_id);
  if (!keys) return fail(keys.error());
  for (const ConversationKey& key : *keys) {
    for (const char* sql :
         {"DELETE FROM messages WHERE platform = ?1 AND conversation_id = ?2",
          "DELETE FROM message_raw WHERE platform = ?1 AND conversation_id = ?2",
          "DELETE FROM conversation_status WHERE platform = ?1 AND conversation_id = ?2"}) {
      (void)run(db, sql, "", key.platform, key.conversation_id);
    }
  }
  if (auto deleted = run(db, "DELETE FROM conversations WHERE connection_id = ?1",
                         "delete conversations: ", connection_id);
      !deleted)
    return fail(deleted.error());
  if (auto deleted = run(db, "DELETE FROM connection_sources WHERE connection_id = ?1",
                         "delete sources: ", connection_id);
      !deleted)
    return fail(deleted.error());
  if (auto deleted =
          run(db, "DELETE FROM connections WHERE id = ?1", "delete connection: ", connection_id);
      !deleted)
    return fail(deleted.error());
  // The count comes from the keys read at the start, so a connection without conversations answers
  // 0.
  return static_cast<uint64_t>(keys->size());
}

Result<BrowserRemoval> remove_browser(Connection& db, std::string_view profile_id) {
  // Finds connections whose source rows all name this profile. With A served by P1 and B by P1 and
  // P2, removing P1 selects A alone. A source with a NULL profile counts as another source and
  // keeps its connection; it needs its own IS NULL test because comparing NULL with != is never
  // true in SQL.
  auto sole = read_rows(
      db, {"prepare sole-source query: ", "query sole-source: ", "collect sole-source: "},
      "SELECT DISTINCT s.connection_id FROM connection_sources s WHERE s.chrome_profile_id = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM connection_sources o WHERE o.connection_id = s.connection_id "
      "AND (o.chrome_profile_id IS NULL OR o.chrome_profile_id != ?1))",
      [](Statement& s) { return s.text(0); }, profile_id);
  if (!sole) return fail(sole.error());

  BrowserRemoval removal;
  for (const std::string& connection_id : *sole) {
    auto conversations = delete_sole_source_connection(db, connection_id);
    if (!conversations) return fail(conversations.error());
    removal.conversations_removed += *conversations;
  }
  removal.connections_removed = sole->size();

  // The sole-source connections have already lost their source rows, so what goes here are the
  // profile's rows on connections that other sources still serve.
  if (auto dropped = run(db, "DELETE FROM connection_sources WHERE chrome_profile_id = ?1",
                         "drop profile sources: ", profile_id);
      !dropped)
    return fail(dropped.error());
  // Must run after the drop, which may have taken a connection's primary. A group whose
  // MAX(is_primary = 1) is 0 has no primary, and its lowest rowid is chosen: if row 4 was primary
  // and is dropped, leaving 7 and 9, row 7 becomes primary. Groups that still have a primary are
  // left alone. The statement looks at the whole table, not just the connections this profile
  // served.
  if (auto reelected = run(db,
                           "UPDATE connection_sources SET is_primary = 1 WHERE rowid IN ("
                           "SELECT MIN(rowid) FROM connection_sources GROUP BY connection_id "
                           "HAVING MAX(is_primary = 1) = 0)",
                           "reassign primary: ");
      !reelected)
    return fail(reelected.error());
  return removal;
}

}  // namespace

// Every key is set even when its field is absent, so the object has the same shape for each entry.
util::Json to_json(const PlanEntry& entry) {
  util::Json object = util::Json::object();
  object["platform"] = entry.platform;
  object["label"] = nullable(entry.label);
  object["category"] = nullable(entry.category);
  object["status"] = entry.status;
  object["method"] = entry.method;
  object["connectionId"] = entry.connection_id;
  object["isPrimaryHere"] = entry.is_primary_here;
  object["displayName"] = nullable(entry.display_name);
  object["handle"] = nullable(entry.handle);
  object["conversationCount"] = entry.conversation_count;
  object["workspaceHint"] = nullable(entry.workspace_hint);
  return object;
}

util::Json to_json(const BrowserRemoval& removal) {
  return util::Json{{"connectionsRemoved", removal.connections_removed},
                    {"conversationsRemoved", removal.conversations_removed}};
}

Result<std::vector<PlanEntry>> connection_plan_for_profile(Connection& db,
                                                           std::string_view profile_id) {
  // The profile test sits in the join's ON clause, not in WHERE, so connections without a source
  // in this profile still come through with NULL source columns. WHERE then keeps those only while
  // they are pending or need a session, and COALESCE reports them as not primary here. A
  // disconnected connection is left out even if the profile is one of its sources.
  return read_rows(
      db, {"prepare plan query: ", "query plan: ", "collect plan: "},
      "SELECT c.platform, c.label, c.category, c.status, c.method, c.id, "
      "COALESCE(s.is_primary, 0), c.display_name, c.handle, "
      "(SELECT COUNT(*) FROM conversations v WHERE v.connection_id = c.id), c.workspace_hint "
      "FROM connections c LEFT JOIN connection_sources s "
      "ON s.connection_id = c.id AND s.chrome_profile_id = ?1 "
      "WHERE (s.connection_id IS NOT NULL OR c.status IN ('pending', 'needs_session')) "
      "AND c.status != 'disconnected' AND c.method = 'extension'",
      read_entry, profile_id);
}

// A profile that has no sources is not an error: both counts are 0 and the transaction still
// commits.
Result<BrowserRemoval> remove_browser_and_connections(Connection& db, std::string_view profile_id) {
  // One transaction: a failing statement would otherwise leave, say, a connection without its
  // sources or a source whose connection is gone.
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  if (!transaction) return fail("begin browser removal: " + transaction.error());
  auto removal = remove_browser(db, profile_id);
  if (!removal) return removal;  // rolled back when the transaction goes
  // The counts are returned only once the commit has succeeded, so a caller does not see removals
  // that were not kept.
  if (auto committed = transaction->commit(); !committed)
    return fail("commit browser removal: " + committed.error());
  return removal;
}

}  // namespace local_state
