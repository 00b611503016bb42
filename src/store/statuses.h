// Conversation statuses set in the inbox ("inbox", "read", "done", "snoozed", "excluded"), the
// excluded set the ingest skips, and the purge of an excluded conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

struct ConversationStatus {
  std::string platform;
  std::string conversation_id;
  std::string status;
  std::optional<std::string> snoozed_until;
};

// (platform, conversation id)
using ConversationKey = std::pair<std::string, std::string>;
using ConversationKeySet = std::set<ConversationKey>;

struct PurgeCounts {
  uint64_t messages_deleted = 0;
  uint64_t raw_deleted = 0;
  uint64_t conversations_deleted = 0;
  uint64_t handles_deleted = 0;
  uint64_t people_deleted = 0;
  uint64_t identifiers_deleted = 0;
};

// Sorted keys: "conversationId", "platform", "snoozedUntil", "status".
util::Json to_json(const ConversationStatus& status);
// Declared order: "messagesDeleted", "rawDeleted", "conversationsDeleted", "handlesDeleted",
// "peopleDeleted", "identifiersDeleted".
util::OrderedJson to_json(const PurgeCounts& counts);

// Inserts or replaces the pair's status and snooze time. Error: "Failed to set conversation status:
// {}".
util::Status set_conversation_status(Connection& db, std::string_view platform,
                                     std::string_view conversation_id, std::string_view status,
                                     const std::optional<std::string>& snoozed_until);

// Every status row that is not "inbox". Errors: "Failed to prepare query: {}",
// "Failed to query statuses: {}", "Failed to collect statuses: {}".
util::Result<std::vector<ConversationStatus>> get_conversation_statuses(Connection& db);

// The pairs whose status is exactly "excluded". Errors: "Failed to prepare excluded query: {}",
// "Failed to query excluded conversations: {}", "Failed to collect excluded conversations: {}".
util::Result<ConversationKeySet> excluded_conversation_keys(Connection& db);

// Deletes an excluded conversation's messages, raw messages and row, and the unprotected people
// behind its participants with all their handles and identifiers. Errors: see statuses.cpp.
util::Result<PurgeCounts> purge_excluded_conversation(Connection& db, std::string_view platform,
                                                      std::string_view conversation_id);

namespace commands {

// Sets the status with no snooze time; answers null.
util::Result<util::OrderedJson> set_conversation_status(Connection& db, std::string_view platform,
                                                        std::string_view conversation_id,
                                                        std::string_view status);
// Answers the array of status objects (sorted keys).
util::Result<util::OrderedJson> get_conversation_statuses(Connection& db);
// Answers the counts in declared order.
util::Result<util::OrderedJson> purge_excluded_conversation(Connection& db,
                                                            std::string_view platform,
                                                            std::string_view conversation_id);

}  // namespace commands

}  // namespace local_state
