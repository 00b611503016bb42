/*
 * Checks the conversation count against a store in a temporary home: 0 when empty, the full number
 * when two platforms are mixed, and an error when the table is gone.
 */
#include "store/conversation_count.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::TempHome;

TEST(ConversationCount, counts_every_conversation_of_every_platform_past_any_listing_limit) {
  TempHome home;
  auto db = open_store();
  EXPECT_EQ(count_conversations(db), 0);
  // The recursive query yields i from 1 to 1200; even i becomes slack and odd i imessage, 600 rows
  // each.
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO conversations (platform, conversation_id) "
       "SELECT CASE WHEN i % 2 = 0 THEN 'slack' ELSE 'imessage' END, 'c' || i FROM n");
  EXPECT_EQ(count_conversations(db), 1200);
}

TEST(ConversationCount, a_store_that_cannot_be_read_says_so) {
  TempHome home;
  auto db = open_store();
  exec(db, "DROP TABLE conversations");
  auto count = count_conversations(db);
  // A failed query must not pass for a count of 0.
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().starts_with("Failed to count conversations: ")) << count.error();
}

}  // namespace
}  // namespace local_state
