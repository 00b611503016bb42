/*
 * Answers the size of the conversations table with one aggregate query.
 */
#include "store/conversation_count.h"

#include "store/statements.h"

namespace local_state {

util::Result<int64_t> count_conversations(Connection& db) {
  // COUNT(*) yields a row even over an empty table, so an empty store gives 0.
  auto count = read_one_row(db, "SELECT COUNT(*) FROM conversations",
                            [](const util::sqlite::Statement& row) { return row.integer(0); });
  if (!count) return util::fail("Failed to count conversations: " + count.error());
  return *count;
}

}  // namespace local_state
