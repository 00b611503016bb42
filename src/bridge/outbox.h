// The outbox: work for the extension goes through files. The application writes at most one
// pending command ("cmd-{profile}.json") and one pending plan ("plan-{profile}.json") per browser
// profile into the Zomet folder's "outbox"; the host process of that profile relays each to the
// extension as one frame and deletes it.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/frames.h"
#include "platform/dir_watch.h"
#include "store/open.h"
#include "store/shared_connection.h"
#include "util/json.h"
#include "util/result.h"

namespace native_messaging {
namespace fs = std::filesystem;

// Fetch and sync requests this many seconds old or more are dropped unsent.
inline constexpr long long kStaleRequestSeconds = 121;

fs::path outbox_dir();
// The profile's two files (file-name rule applied to the id).
fs::path outbox_cmd_path(const std::string& profile_id);
fs::path outbox_plan_path(const std::string& profile_id);

// Writes the command: "set_state" to the plan file unchanged, replacing an earlier plan; any other
// type with "_queuedAt" added when absent, through write_command (a command file holding a
// send or follow is never replaced: later commands wait behind it in the profile's queue).
// Answer: "Queued {type} for {profile_id}"; error: the system's text.
util::Result<std::string> queue_extension_command(const std::string& profile_id,
                                                  const util::Json& command);

// Builds and queues the profile's plan; a failure is only logged.
void push_plan_to_profile(local_state::Connection& db, const std::string& profile_id);

// push_plan_to_profile for every instance record with a text profileId, in listing order.
void push_plan_to_all_instances(local_state::Connection& db);

// Claims the file (renames it to a hidden name of this process, so two hosts never send it twice)
// and sends it as one frame, unless it is unparsable or a stale fetch or sync request; then
// deletes it. The claim is settled as sent on the writer's thread the moment the whole frame is
// written, so however the host ends afterwards it never goes back. A frame that was not written
// whole leaves the file for the next host (put back under its name, or, when a newer file took
// the name meanwhile, handled as replaced) and answers false; otherwise true, a missing file
// included. Anything under the name that is not a regular file is left alone with a log line.
bool relay_file(const fs::path& path, const SharedOutput& output);

// The relay thread of one host: it watches the outbox, relays the profile's plan and then its
// command, and again after every burst of changes once 150 ms pass without another. It ends once
// a frame could not be written. Before its first relay it takes back the claims on the profile's
// two files that a host no longer running left behind.
class OutboxRelay {
 public:
  OutboxRelay(std::unique_ptr<platform::DirectoryWatch> watch, std::thread thread)
      : watch_(std::move(watch)), thread_(std::move(thread)) {}
  ~OutboxRelay() { stop(); }
  OutboxRelay(const OutboxRelay&) = delete;
  OutboxRelay& operator=(const OutboxRelay&) = delete;

  // Ends the thread's wait for changes and joins it. A relay under way finishes first: stop the
  // output before, so that its frame's outcome is known.
  void stop();

 private:
  std::unique_ptr<platform::DirectoryWatch> watch_;  // none when it could not be opened
  std::thread thread_;
};

// Starts the relay thread for the profile. Error: "failed to spawn thread".
util::Result<std::unique_ptr<OutboxRelay>> start_outbox_watcher(const std::string& safe_profile,
                                                                SharedOutput output);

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
