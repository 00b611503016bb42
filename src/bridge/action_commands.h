// The browser commands that carry an action ("send_message", "follow_user") and the commands that
// wait behind them. A profile's host relays one pending command file, "cmd-{profile}.json"; an
// action command there is never replaced, so every command that arrives while one waits goes into
// the profile's queue ("outbox-queue/{profile}/" beside the outbox, oldest first) and is promoted
// to the command file once the host has settled the one before it. Every change of a profile's
// command file and queue by a writer is made under the profile's lock file
// ("outbox-queue/{profile}.lock"), shared by the application and the hosts.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace native_messaging {
namespace fs = std::filesystem;

// Whether the command carries an action: "send_message" or "follow_user".
bool is_action_command(const util::Json& command);

// Writes a command (not a plan) for the profile. While the command file holds an action command,
// or the queue is not empty, the command joins the end of the queue (a command that carries no
// action replaces a last queued one that carries none, as a newer command replaces an older one
// not yet relayed); otherwise it replaces the command file. Error: the system's text.
util::Status write_command(const std::string& profile_id, const util::Json& command);

// Moves the oldest queued command of the profile into its command file when that file is free.
void promote_queued_command(const std::string& safe_profile);

// Takes the action's command out of the outbox while it still waits there: in a command file no
// host has claimed, or in a queue. Answers whether it was withdrawn (it will never be relayed);
// false when it is not waiting (a host has it, or it was never queued).
bool withdraw_action_command(const std::string& action_id);

// The action ids of the commands waiting in the queues.
std::set<std::string> queued_command_actions();

// A command moved aside from `path` (a claim put back after a newer file took the name): an
// action command goes to the front of the profile's queue, so it is relayed and never lost; any
// other command is dropped, replaced by the newer one.
void requeue_replaced_command(const fs::path& replaced, const fs::path& path);

// Records the extension's outcome of an action: "done" or "failed" only while the action is
// "executing" (a result for an action in any other status is logged with its id and ignored).
// Once the action is final, a command of it still waiting is withdrawn, so no host sends it again.
// Error: the store's, when the action could not be read or written (nothing changed then).
util::Status record_action_result(local_state::Connection& db, const std::string& action_id,
                                  bool ok, const std::optional<std::string>& result,
                                  const std::optional<std::string>& error);

}  // namespace native_messaging
