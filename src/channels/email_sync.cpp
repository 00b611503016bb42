/*
 * Moves new mail from the client into the store and connects or disconnects inboxes. sync_inbox
 * reads the known ids, fetches with them, wraps the result with email_payload_json and ingests
 * that document; sync_email does this for one or several inboxes and adds up the counts.
 * connect_email and disconnect_email change settings and connections under the shared store's
 * lock, and connecting then ends in a sync_email run outside it. Store access sits in short scopes
 * because a fetch waits on client runs.
 */
#include "channels/email_sync.h"

#include <fmt/format.h>

#include "channels/email_fetch.h"
#include "store/connections.h"
#include "store/ingest.h"
#include "store/settings.h"
#include "util/text.h"
#include "util/time.h"

namespace email {

namespace {
using Step = InboxFailure::Step;

tl::unexpected<InboxFailure> stop_at(Step step, std::string error) {
  return tl::unexpected<InboxFailure>(InboxFailure{step, std::move(error)});
}

// The message ids the store holds for e-mail, read on a connection of their own.
tl::expected<std::unordered_set<std::string>, InboxFailure> known_email_ids(
    local_state::Openings& openings) {
  // The connection belongs to this function and closes on return, before sync_inbox starts the
  // fetch.
  auto db = local_state::init(openings);
  if (!db) return stop_at(Step::open, db.error());
  auto ids = local_state::known_message_ids(*db, "email");
  if (!ids) return stop_at(Step::known_ids, ids.error());
  // `*ids` is not itself a local variable, so without std::move the whole set would be copied into
  // the result.
  return std::move(*ids);
}

// Applies the same trimming and lower-casing as account_id, so an inbox is connected and
// disconnected under one spelling however it was typed.
std::string normalized(const std::string& address) {
  return util::text::to_lower(util::text::trim_white_space(address));
}
}  // namespace

util::Json email_payload_json(const std::string& address,
                              const std::vector<Conversation>& conversations) {
  util::Json list = util::Json::array();
  for (const Conversation& conversation : conversations) list.push_back(to_json(conversation));
  // Only the id is normalised here, by account_id; the other address fields keep the spelling the
  // caller passed.
  util::Json account = {{"displayName", address},
                        {"id", account_id(address)},
                        {"platform", "email"},
                        {"platformUserId", address},
                        {"username", address}};
  // The explicit array call keeps the single account in a list, whatever nested braces would
  // otherwise be taken for.
  return {{"_profile", {{"id", "email"}, {"name", "email"}}},
          {"platforms",
           {{"email",
             {{"accounts", util::Json::array({account})},
              {"conversations", std::move(list)},
              {"enabled", true},
              {"lastFetched", util::time::rfc3339(util::time::now())}}}}}};
}

tl::expected<SyncCounts, InboxFailure> sync_inbox(local_state::Openings& openings,
                                                  const std::string& address) {
  auto known = known_email_ids(openings);
  if (!known) return tl::unexpected<InboxFailure>(std::move(known.error()));
  auto conversations = fetch_email_conversations(address, kSyncDays, kSyncThreads, *known);
  if (!conversations) return stop_at(Step::fetch, conversations.error());
  SyncCounts counts;
  // The counts come from the fetch, not from the ingest, but they reach the caller only when the
  // ingest succeeds too.
  counts.threads = conversations->size();
  for (const Conversation& conversation : *conversations)
    counts.messages += conversation.messages.size();
  const util::Json document = email_payload_json(address, *conversations);
  // A second connection is opened only now that the client has finished. A fetch without new
  // messages is ingested as well, with an empty conversation list and a new "lastFetched".
  auto db = local_state::init(openings);
  if (!db) return stop_at(Step::open, db.error());
  if (auto ingested = local_state::ingest_zomet_json(*db, document); !ingested)
    return stop_at(Step::ingest, ingested.error());
  return counts;
}

util::Result<std::string> sync_email(local_state::Openings& openings,
                                     const std::optional<std::string>& address) {
  std::vector<std::string> inboxes;
  {
    // This block closes the connection before the loop, where sync_inbox opens its own. An address
    // passed in is not looked up among the active inboxes.
    auto db = local_state::init(openings);
    if (!db) return util::fail(db.error());
    if (address) {
      inboxes.push_back(*address);
    } else {
      auto active = local_state::active_email_addresses(*db);
      if (!active) return util::fail(active.error());
      inboxes = std::move(*active);
    }
  }
  if (inboxes.empty()) return std::string("No email inboxes connected");
  SyncCounts total;
  for (const std::string& inbox : inboxes) {
    auto counts = sync_inbox(openings, inbox);
    // The failed step is dropped here and only its text goes on; the totals gathered so far are
    // lost with it.
    if (!counts) return util::fail(counts.error().error);
    total.threads += counts->threads;
    total.messages += counts->messages;
  }
  // Two inboxes that bring 2 threads with 5 messages and 1 thread with 1 message are reported as 3
  // threads, 6 messages and 2 inboxes.
  return fmt::format("Synced {} new email thread(s) ({} message(s)) across {} inbox(es)",
                     total.threads, total.messages, inboxes.size());
}

util::Result<std::string> connect_email(local_state::SharedConnection& store,
                                        const std::string& address) {
  const std::string inbox = normalized(address);
  if (inbox.empty()) return util::fail("No address provided");
  {
    // The scope ends the lock before sync_email runs, so the store is not held during the fetch.
    // If that run fails, the setting and the connection made here stay in place.
    auto db = store.lock();
    if (!db) return util::fail(db.error());
    if (auto set = local_state::set_setting(**db, "email_enabled", "true"); !set)
      return util::fail(set.error());
    auto connection = local_state::ensure_local_connection(**db, "email", inbox, "Gmail", inbox,
                                                           account_id(inbox));
    if (!connection) return util::fail(connection.error());
  }
  return sync_email(store.openings(), inbox);
}

util::Status disconnect_email(local_state::SharedConnection& store, const std::string& address) {
  const std::string inbox = normalized(address);
  auto db = store.lock();
  if (!db) return util::fail(db.error());
  if (auto done = local_state::disconnect_email_connection(**db, inbox); !done) return done;
  // Read after the inbox was marked, so that it no longer counts as active; the other way round,
  // the last inbox would still be listed and Gmail would stay switched on.
  auto active = local_state::active_email_addresses(**db);
  if (!active) return util::fail(active.error());
  if (active->empty()) return local_state::set_setting(**db, "email_enabled", "false");
  return {};
}

}  // namespace email
