// The snapshot ingest: every conversation source hands the store one JSON document of platforms,
// accounts, conversations, participants and messages, and this writes it in. A snapshot only adds
// and updates; nothing is deleted because a document leaves it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/identity.h"
#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

struct IngestResult {
  uint64_t conversations = 0;
  uint64_t messages = 0;
  uint64_t handles = 0;
  uint64_t people = 0;
};

struct ConversationCounts {
  uint64_t conversations = 0;
  uint64_t messages = 0;
  // The conversations written, for the participant backfill of their lists.
  std::vector<ConversationKey> written;
  // The messages written, in order, for the sender-name repair of their senders.
  std::vector<MessageKey> written_messages;
};

// Binds the document's accounts, writes its conversations and messages, runs both backfills and
// the people pass in one write transaction: an error leaves the store as it was and answers the
// failing step's text. Then the name repairs. A backfill or repair that found nothing to do
// before the transaction began does only what the transaction's own writes call for, inside it
// (store/upkeep.h, OwnCommit); the others run in full, the backfills inside the transaction and
// the repairs after it. Called inside a transaction the caller holds, it runs every pass in full.
util::Result<IngestResult> ingest_zomet_json(Connection& db, const util::Json& document);

// The conversation pass alone (called by ingest_zomet_json). Errors: excluded_conversation_keys's,
// "Failed to upsert conversation {id}: {}", "Failed to upsert message: {}",
// "Failed to upsert message_raw: {}".
util::Result<ConversationCounts> ingest_conversations_json(Connection& db,
                                                           const util::Json& document);

// The member of a snapshot document that holds when the snapshot was received (milliseconds
// since 1970, an integer), as the native messaging host stamps it. A conversation written from
// a snapshot with a time keeps it; a later snapshot of an earlier time leaves that conversation's
// row as it is (its messages are still written), so a snapshot handed over late never puts back
// what a newer one replaced. A snapshot without the member always writes.
inline constexpr const char* kReceivedAtMember = "_receivedAt";
// The snapshot's time by that member; nothing without it or for a value that is not an integer.
std::optional<int64_t> snapshot_received_at(const util::Json& document);

// Every message_id stored for the platform. Errors: "prepare known ids: {}",
// "query known ids: {}", "collect known ids: {}".
util::Result<std::unordered_set<std::string>> known_message_ids(Connection& db,
                                                                std::string_view platform);

// "fallback:" and the identity hash of senderId, 0xFF, timestamp, 0xFF, text, 0xFF and the
// position as 8 little-endian bytes: the id of a message that arrives without one.
std::string fallback_message_id(const util::Json& message, uint64_t position);

}  // namespace local_state
