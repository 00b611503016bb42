#include "store/reset.h"

#include <string>

namespace local_state {

namespace {
constexpr const char* kTablesEmptied[] = {
    "messages",        "message_raw",        "conversations",      "conversation_status",
    "connections",     "connection_sources", "endpoints",          "actions",
    "action_attempts", "suggestions",        "person_identifiers", "person_handles",
    "people",          "settings",
};

util::Status failed(const std::string& cause) {
  return util::fail("Failed to reset the store: " + cause);
}
}  // namespace

util::Status empty_gathered_tables(Connection& db) {
  // One transaction: separate deletes let an ingest commit between two of them, leaving its
  // messages without their conversations or handles without their people.
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  if (!transaction) return failed(transaction.error());
  for (const char* table : kTablesEmptied) {
    // The names are this list's own; nothing from outside reaches the statement.
    auto remove = db.prepare(std::string("DELETE FROM ") + table);
    if (!remove) return failed(remove.error());  // rolled back when the transaction goes
    if (auto ran = remove->run(); !ran) return failed(ran.error());
  }
  if (auto committed = transaction->commit(); !committed) return failed(committed.error());
  return {};
}

}  // namespace local_state
