#include "bridge/outbox.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "bridge/action_commands.h"
#include "bridge/host_files.h"
#include "bridge/outbox_claims.h"
#include "channels/browser_routing.h"
#include "platform/dir_watch.h"
#include "store/plans.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/time.h"

namespace native_messaging {
namespace {

namespace files = util::files;

constexpr auto kQuietWindow = std::chrono::milliseconds(150);

bool is_stale_request(const util::Json& command) {
  const std::string* type = util::string_member(command, "type");
  if (!type || (*type != "fetch_conversation" && *type != "sync_request")) return false;
  const std::string* queued = util::string_member(command, "_queuedAt");
  if (!queued) return false;
  auto at = util::time::parse_rfc3339(*queued);
  if (!at) return false;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(util::time::now() - *at).count();
  return age >= kStaleRequestSeconds;
}

// False once a frame could not be written: the browser no longer reads the host's output.
bool relay_profile_files(const std::string& safe_profile, const SharedOutput& output) {
  const bool written = relay_file(outbox_plan_path(safe_profile), output) &&
                       relay_file(outbox_cmd_path(safe_profile), output);
  promote_queued_command(safe_profile);  // the next queued command, once the file is free
  return written;
}

void relay_loop(const std::string& safe_profile, const SharedOutput& output,
                platform::DirectoryWatch* watch) {
  // A host of this profile that was killed while it relayed left its claim behind.
  take_back_stale_claims(outbox_dir(), std::set<std::string>{
                                           outbox_plan_path(safe_profile).filename().string(),
                                           outbox_cmd_path(safe_profile).filename().string()});
  if (!relay_profile_files(safe_profile, output) || !watch) return;
  while (true) {
    auto woke = watch->wait_for_change(std::nullopt);
    if (!woke) return;
    if (!*woke) continue;
    while (true) {
      auto again = watch->wait_for_change(kQuietWindow);
      if (!again) return;
      if (!*again) break;
    }
    // Nothing written later could reach the browser either; the files wait for the next host.
    if (!relay_profile_files(safe_profile, output)) return;
  }
}

}  // namespace

fs::path outbox_dir() { return paths::zomet_home() / "outbox"; }

fs::path outbox_cmd_path(const std::string& profile_id) {
  return outbox_dir() / ("cmd-" + sanitize_profile(profile_id) + ".json");
}

fs::path outbox_plan_path(const std::string& profile_id) {
  return outbox_dir() / ("plan-" + sanitize_profile(profile_id) + ".json");
}

util::Result<std::string> queue_extension_command(const std::string& profile_id,
                                                  const util::Json& command) {
  const std::string* type_member = util::string_member(command, "type");
  std::string type = type_member ? *type_member : "command";
  if (auto made = files::create_dirs(outbox_dir()); !made) return util::fail(made.error());
  const fs::path target = outbox_plan_path(profile_id);
  util::Json written = command;
  if (type != "set_state" && written.is_object() && !written.contains("_queuedAt"))
    written["_queuedAt"] = util::time::rfc3339(util::time::now());
  auto done = type == "set_state" ? files::write_atomic(target, util::dump_compact(written))
                                  : write_command(profile_id, written);
  if (!done) return util::fail(done.error());
  return "Queued " + type + " for " + profile_id;
}

void push_plan_to_profile(local_state::Connection& db, const std::string& profile_id) {
  auto entries = local_state::connection_plan_for_profile(db, profile_id);
  if (!entries) {
    util::log::warn("native_messaging", "plan build failed for {}: {}", profile_id,
                    entries.error());
    return;
  }
  util::Json connections = util::Json::array();
  for (const auto& entry : *entries) connections.push_back(local_state::to_json(entry));
  (void)queue_extension_command(profile_id,
                                {{"type", "set_state"}, {"connections", std::move(connections)}});
}

void push_plan_to_all_instances(local_state::Connection& db) {
  std::error_code ec;
  fs::directory_iterator entries(instances_dir(), ec);
  if (ec) return;
  for (const auto& entry : entries) {
    auto record = read_json_file(entry.path());
    if (!record) continue;
    if (const std::string* profile = util::string_member(*record, "profileId"))
      push_plan_to_profile(db, *profile);
  }
}

bool relay_file(const fs::path& path, const SharedOutput& output) {
  std::error_code ec;
  if (const auto type = fs::status(path, ec).type();
      type != fs::file_type::regular && type != fs::file_type::not_found && !ec) {
    util::log::warn("native_messaging", "{} is not a regular file; it is left alone",
                    files::path_text(path));
    return true;
  }
  auto claimed = take_claim(path);
  if (!claimed) return true;
  auto text = files::read_text(*claimed);
  auto command = text ? util::parse_json(*text) : std::nullopt;
  if (!command || is_stale_request(*command)) {
    settle_claim(*claimed, path, true);
    return true;
  }
  auto outcome = std::make_shared<std::promise<bool>>();
  auto written = outcome->get_future();
  output->send(*command, [outcome, claimed = *claimed, path](bool whole) {
    if (whole) settle_claim(claimed, path, true);
    outcome->set_value(whole);
  });
  if (written.get()) return true;
  settle_claim(*claimed, path, false);
  util::log::warn("native_messaging",
                  "{} could not be written to the browser; it waits for the next host",
                  files::path_text(path));
  return false;
}

void OutboxRelay::stop() {
  if (watch_) watch_->stop();
  if (thread_.joinable()) thread_.join();
}

util::Result<std::unique_ptr<OutboxRelay>> start_outbox_watcher(const std::string& safe_profile,
                                                                SharedOutput output) {
  (void)files::create_dirs(outbox_dir());
  // Watching starts before the first relay, so a file written in between wakes the loop.
  std::unique_ptr<platform::DirectoryWatch> watch;
  if (auto opened = platform::DirectoryWatch::open(outbox_dir()))
    watch = std::move(*opened);
  else
    util::log::warn("native_messaging", "outbox watch failed: {}", opened.error());
  try {
    std::thread thread([safe_profile, output = std::move(output), watching = watch.get()] {
      try {
        relay_loop(safe_profile, output, watching);
      } catch (const std::exception& e) {
        util::log::error("native_messaging", "outbox relay stopped: {}", e.what());
      }
    });
    return std::make_unique<OutboxRelay>(std::move(watch), std::move(thread));
  } catch (const std::system_error&) {
    return util::fail("failed to spawn thread");
  }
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
