// Gmail inboxes in the store: connecting one (a "local" e-mail connection), synchronising one or
// all of them (fetch, snapshot document, ingest), and disconnecting one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channels/email_records.h"
#include "store/open.h"
#include "store/shared_connection.h"
#include "util/json.h"
#include "util/result.h"

namespace email {

// Both synchronisations read the last 3 days, at most 50 threads per inbox.
inline constexpr uint32_t kSyncDays = 3;
inline constexpr uint32_t kSyncThreads = 50;

// The snapshot document of one inbox: its one account, the conversations in order, "enabled" and
// "lastFetched" (now). Keys sorted.
util::Json email_payload_json(const std::string& address,
                              const std::vector<Conversation>& conversations);

// What one inbox's synchronisation brought: conversations and messages the store did not hold.
struct SyncCounts {
  uint64_t threads = 0;
  uint64_t messages = 0;
};

// The step at which an inbox's synchronisation stopped, with its error text.
struct InboxFailure {
  enum class Step { open, known_ids, fetch, ingest } step;
  std::string error;
};

// Fetches the inbox's new messages and ingests them, each store step on a fresh connection that is
// closed again before the client runs.
tl::expected<SyncCounts, InboxFailure> sync_inbox(local_state::Openings& openings,
                                                  const std::string& address);

// The inbox given (used as given), else every active, enabled inbox, one after another; the first
// failure ends the run with its text (inboxes before it stay ingested). Answers "Synced {} new
// email thread(s) ({} message(s)) across {} inbox(es)", or "No email inboxes connected" when there
// is none.
util::Result<std::string> sync_email(local_state::Openings& openings,
                                     const std::optional<std::string>& address);

// Trims and lower-cases the address ("No address provided" when nothing is left), switches Gmail on
// and ensures its local connection under the store's lock, then answers sync_email for it.
util::Result<std::string> connect_email(local_state::SharedConnection& store,
                                        const std::string& address);

// Marks the inbox (trimmed, lower-cased) disconnected under the store's lock, and switches Gmail
// off when no active inbox is left. Its conversations stay.
util::Status disconnect_email(local_state::SharedConnection& store, const std::string& address);

}  // namespace email
