/*
 * Builds JSON objects for the browser extension and leaves them in the outbox of one profile. They
 * all pass through queue_extension_command, which writes a "set_state" as the profile's plan and
 * other types as its next command. Plans come from the store, so building them needs a connection:
 * two functions lock the store themselves, while push_plan_to_all_instances works on its caller's.
 * Success of a queueing means the outbox took the text, not that the browser received it.
 */
#include "bridge/extension_commands.h"

#include "bridge/host_files.h"
#include "bridge/outbox.h"
#include "channels/browser_routing.h"
#include "store/plans.h"
#include "util/log.h"
#include "util/time.h"

namespace native_messaging {

util::Json with_queued_at(util::Json command) {
  // A time already there is kept, so passing a command through twice leaves the first one. The
  // object check comes first because adding a member to an array or a text would throw.
  if (command.is_object() && !command.contains("_queuedAt"))
    command["_queuedAt"] = util::time::rfc3339(util::time::now());
  return command;
}

util::Result<std::string> queue_extension_command(const std::string& profile_id,
                                                  const util::Json& command) {
  const std::string* type_member = util::string_member(command, "type");
  // The fallback is only a word for the answer: a command whose "type" is the number 5 is queued
  // as it stands and answered with "Queued command for p1".
  const std::string type = type_member ? *type_member : "command";
  if (type == "set_state") {
    // A plan is passed on without a queue time, which would differ between two otherwise equal
    // plans.
    if (auto written = outbox::write_plan(profile_id, command); !written)
      return util::fail(written.error());
  } else if (auto written = outbox::write_command(profile_id, with_queued_at(command)); !written) {
    return util::fail(written.error().text);
  }
  return "Queued " + type + " for " + profile_id;
}

namespace {

// Builds and queues the profile's plan; a failure is only logged.
void push_plan_to_profile(local_state::Connection& db, const std::string& profile_id) {
  auto entries = local_state::connection_plan_for_profile(db, profile_id);
  if (!entries) {
    util::log::warn("native_messaging", "plan build failed for {}: {}", profile_id,
                    entries.error());
    // Nothing is queued on a failed build, since a plan with no connections would read as a
    // profile that has none.
    return;
  }
  // Starts as an array so that a profile without entries gets [] and not null.
  util::Json connections = util::Json::array();
  for (const auto& entry : *entries) connections.push_back(local_state::to_json(entry));
  if (auto queued = queue_extension_command(
          profile_id, {{"type", "set_state"}, {"connections", std::move(connections)}});
      !queued)
    util::log::warn("native_messaging", "plan for {} not written: {}", profile_id, queued.error());
}

}  // namespace

void push_plan_to_all_instances(local_state::Connection& db) {
  for (const util::Json& record : list_instances())
    if (const std::string* profile = util::string_member(record, "profileId"))
      push_plan_to_profile(db, *profile);
}

util::Result<std::string> ping_extension(const std::string& profile_id) {
  return queue_extension_command(profile_id, {{"type", "ping"}});
}

util::Result<std::string> reload_extension(const std::string& profile_id) {
  return queue_extension_command(profile_id, {{"type", "reload"}});
}

util::Result<std::string> request_extension_fetch(const std::string& profile_id,
                                                  const std::vector<std::string>& platforms) {
  return queue_extension_command(profile_id, {{"type", "sync_request"}, {"platforms", platforms}});
}

util::Status push_connection_plan(local_state::SharedConnection& store,
                                  const std::string& profile_id) {
  // Held until the return, so building the plan and writing it are one step to others that take
  // this lock.
  auto db = store.lock();
  if (!db) return util::fail(db.error());
  push_plan_to_profile(**db, profile_id);
  return {};
}

util::Result<std::string> request_conversation_fetch(local_state::SharedConnection& store,
                                                     const std::string& platform,
                                                     const std::string& conversation_id) {
  auto db = store.lock();
  if (!db) return util::fail(db.error());
  auto profile = actions::platform_browser_profile(**db, platform);
  if (!profile) return util::fail(profile.error());
  // An empty answer is not a store failure: the store was read and named no profile for the
  // platform.
  if (!*profile)
    return util::fail("No connected browser fulfills " + platform +
                      " — open it and connect first.");
  auto hint = actions::workspace_hint_for(**db, platform, conversation_id);
  util::Json command = {{"type", "fetch_conversation"},
                        {"platform", platform},
                        {"conversationId", conversation_id},
                        {"workspaceHint", hint ? util::Json(*hint) : util::Json(nullptr)}};
  return queue_extension_command(**profile, command);
}

}  // namespace native_messaging
