// The commands and plans the application writes for the browser extension, through the outbox.
#pragma once

#include <string>
#include <vector>

#include "store/open.h"
#include "store/shared_connection.h"
#include "util/json.h"
#include "util/result.h"

namespace native_messaging {

// The command with "_queuedAt" (the time now, RFC 3339) added when it is an object without one:
// every command file but the plan carries the time it was queued.
util::Json with_queued_at(util::Json command);

// Writes the command: "set_state" as the profile's plan (unless it is the plan the profile has
// already, see outbox::write_plan); any other type through with_queued_at, as the profile's next
// command (outbox::write_command). Answer: "Queued {type} for {profile_id}"; errors: the
// outbox's.
util::Result<std::string> queue_extension_command(const std::string& profile_id,
                                                  const util::Json& command);

// Builds and queues the plan of every instance record with a text profileId, in listing order; a
// failure is only logged.
void push_plan_to_all_instances(local_state::Connection& db);

// The commands around the outbox.
util::Result<std::string> ping_extension(const std::string& profile_id);
util::Result<std::string> reload_extension(const std::string& profile_id);
util::Result<std::string> request_extension_fetch(const std::string& profile_id,
                                                  const std::vector<std::string>& platforms);
// Under the store lock. Error: "Lock error: {}".
util::Status push_connection_plan(local_state::SharedConnection& store,
                                  const std::string& profile_id);
// Queues a fetch of one conversation for the browser of the platform's active connection.
// Errors: "Lock error: {}", "No connected browser fulfills {platform} — open it and connect
// first.", the store's text, the queueing's text.
util::Result<std::string> request_conversation_fetch(local_state::SharedConnection& store,
                                                     const std::string& platform,
                                                     const std::string& conversation_id);

}  // namespace native_messaging
