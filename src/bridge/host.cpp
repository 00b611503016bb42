#include "bridge/host.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/action_commands.h"
#include "bridge/frames.h"
#include "bridge/host_files.h"
#include "bridge/outbox.h"
#include "bridge/outbox_claims.h"
#include "platform/process.h"
#include "platform/termination.h"
#include "store/actions.h"
#include "store/ingest.h"
#include "store/open.h"
#include "util/data_event.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/time.h"

namespace native_messaging {

// A send result the store did not take yet.
struct ActionResult {
  std::string action_id;
  bool ok = false;
  std::optional<std::string> result;
  std::optional<std::string> error;
};

struct HostState {
  std::optional<std::string> profile;  // file-name safe
  SharedOutput output;
  // The relay, started by the first message that names a profile; the mutex guards it against
  // an end on a termination request's thread.
  std::mutex relay_mutex;
  std::unique_ptr<OutboxRelay> relay;
  bool ending = false;
  std::once_flag ended;
  // Results whose write failed, tried again after each later message and at the end.
  std::vector<ActionResult> unwritten_results;
  // The store connection, opened by the first message that needs one and kept for the next, so a
  // stream of messages pays for one opening; reopened when another file stands at its path.
  std::optional<local_state::Connection> store;

  std::string profile_or_default() const { return profile.value_or("default"); }
};

namespace {

namespace files = util::files;
using util::Json;

util::Result<local_state::Connection*> store_of(HostState& state) {
  if (state.store) {
    if (auto current = local_state::reopen_if_replaced(*state.store); !current) return util::fail(current.error());
    return &*state.store;
  }
  auto db = local_state::init();
  if (!db) return util::fail(db.error());
  state.store = std::move(*db);
  return &*state.store;
}

void handle_hello(const Json& message, HostState& state) {
  auto protocol = message.find("protocol");
  if (protocol != message.end() && protocol->is_number_unsigned() &&
      protocol->get<uint64_t>() != static_cast<uint64_t>(kHostProtocol)) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      util::time::now().time_since_epoch())
                      .count();
    append_activity({{"action", "bridge:protocol_mismatch"},
                     {"extensionProtocol", *protocol},
                     {"hostProtocol", kHostProtocol},
                     {"ts", static_cast<int64_t>(millis)}});
  }
  state.output->send({{"type", "ack"},
                      {"hello", true},
                      {"hostVersion", kHostVersion},
                      {"protocol", kHostProtocol}});
}

void handle_data(Json& message, HostState& state) {
  std::string profile = state.profile_or_default();
  auto platforms = message.find("platforms");
  if (platforms != message.end() && platforms->is_object()) {
    for (auto& platform : platforms->items()) {
      if (!platform.value().is_object()) continue;
      auto accounts = platform.value().find("accounts");
      if (accounts == platform.value().end() || !accounts->is_array()) continue;
      for (auto& account : *accounts)
        if (account.is_object() && !account.contains("chromeProfileId"))
          account["chromeProfileId"] = profile;
    }
  }
  auto ingested = store_of(state).and_then([&](local_state::Connection* db) {
    return local_state::ingest_zomet_json(*db, message);
  });
  if (!ingested) {
    state.output->send({{"type", "error"}, {"message", ingested.error()}});
    return;
  }
  util::touch_data_event();
  state.output->send({{"type", "ack"},
                      {"conversations", ingested->conversations},
                      {"messages", ingested->messages},
                      {"profile", profile}});
}

// Writes the result on the host's store connection; a failure is logged and the result kept for
// a later try.
bool write_result(const ActionResult& outcome, HostState& state) {
  auto written = store_of(state).and_then([&](local_state::Connection* db) {
    return record_action_result(*db, outcome.action_id, outcome.ok, outcome.result, outcome.error);
  });
  if (written) return true;
  util::log::warn("native_messaging", "result of action {} not written yet: {}", outcome.action_id,
                  written.error());
  return false;
}

void write_unwritten_results(HostState& state) {
  std::erase_if(state.unwritten_results,
                [&](const ActionResult& outcome) { return write_result(outcome, state); });
}

void handle_result(const Json& message, HostState& state) {
  append_activity(message);
  const std::string* action_id = util::string_member(message, "actionId");
  if (!action_id) return;
  auto ok_member = message.find("ok");
  ActionResult outcome;
  outcome.action_id = *action_id;
  outcome.ok = ok_member != message.end() && ok_member->is_boolean() && ok_member->get<bool>();
  const std::string* message_id = util::string_member(message, "messageId");
  if (const std::string* error = util::string_member(message, "error")) outcome.error = *error;
  if (message_id)
    outcome.result = *message_id;
  else if (outcome.ok)
    outcome.result = util::dump_compact(message);
  if (!write_result(outcome, state)) state.unwritten_results.push_back(std::move(outcome));
}

void handle_declare_request(const Json& message, HostState& state) {
  const std::string* platform = util::string_member(message, "platform");
  if (!platform) return;
  (void)files::create_dirs(requests_dir());
  Json request = {{"platform", *platform},
                  {"profileId", state.profile_or_default()},
                  {"ts", util::time::rfc3339(util::time::now())}};
  (void)files::write_atomic(requests_dir() / ("declare-" + sanitize_profile(*platform) + ".json"),
                            util::dump_compact(request));
  state.output->send({{"type", "ack"}, {"declared", *platform}});
}

void handle_slack_workspaces(const Json& message, const HostState& state) {
  if (!state.profile) return;
  auto workspaces = message.find("workspaces");
  if (workspaces == message.end()) return;
  fs::path path = instance_path(*state.profile);
  std::optional<Json> record = read_json_file(path);
  if (!record) record = Json{{"profileId", *state.profile}};
  if (record->is_object()) (*record)["slackWorkspaces"] = *workspaces;
  (void)files::create_dirs(instances_dir());
  (void)files::write_atomic(path, util::dump_pretty(*record));
  util::touch_data_event();
}

void note_profile(const Json& message, HostState& state) {
  if (!message.is_object()) return;
  auto profile = message.find("_profile");
  const std::string* id = nullptr;
  std::optional<std::string> name;
  if (profile != message.end() && profile->is_object()) {
    id = util::string_member(*profile, "id");
    if (const std::string* n = util::string_member(*profile, "name")) name = *n;
  }
  if (!id) return;
  std::optional<std::string> version;
  if (const std::string* v = util::string_member(message, "version")) version = *v;
  state.profile = sanitize_profile(*id);
  touch_instance(*state.profile, name, version, true);
  std::lock_guard lock(state.relay_mutex);
  if (!state.relay && !state.ending) {
    auto started = start_outbox_watcher(*state.profile, state.output);
    if (!started) {
      std::fputs((started.error() + "\n").c_str(), stderr);
      ::_exit(1);  // no claim was taken yet, and the writer's thread still runs
    }
    state.relay = std::move(*started);
  }
}

void handle_message(Json& message, HostState& state) {
  note_profile(message, state);
  const std::string* type_member = util::string_member(message, "type");
  if (!type_member) return;
  const std::string type = *type_member;
  if (type == "ping") {
    state.output->send({{"type", "pong"}});
  } else if (type == "hello") {
    handle_hello(message, state);
  } else if (type == "data") {
    handle_data(message, state);
  } else if (type == "trace") {
    append_jsonl(trace_log_path(), message, kTraceLines);
  } else if (type == "activity") {
    append_activity(message);
  } else if (type == "send_result" || type == "action_result") {
    handle_result(message, state);
  } else if (type == "declare_request") {
    handle_declare_request(message, state);
  } else if (type == "slack_workspaces") {
    handle_slack_workspaces(message, state);
  }
}

}  // namespace

HostSession::HostSession(SharedOutput output) : state_(std::make_unique<HostState>()) {
  state_->output = std::move(output);
}

HostSession::~HostSession() { end(); }

void HostSession::handle_frame(std::string body) {
  auto message = util::parse_json(body);
  body = std::string();  // a frame may be large: free it before the message is handled
  if (!message) return;
  try {
    handle_message(*message, *state_);
    write_unwritten_results(*state_);
  } catch (const std::exception& e) {
    util::log::warn("native_messaging", "message dropped: {}", e.what());
  }
}

void HostSession::end() {
  std::call_once(state_->ended, [this] {
    state_->output->stop(kEndingWriteBound);
    std::unique_ptr<OutboxRelay> relay;
    {
      std::lock_guard lock(state_->relay_mutex);
      state_->ending = true;
      relay = std::move(state_->relay);
    }
    if (relay) relay->stop();
    give_back_claims();
    util::log::logger().flush();
  });
}

void HostSession::finish() {
  end();
  try {
    write_unwritten_results(*state_);
  } catch (const std::exception& e) {
    util::log::warn("native_messaging", "results not written: {}", e.what());
  }
  if (state_->profile) touch_instance(*state_->profile, std::nullopt, std::nullopt, false);
  util::log::logger().flush();
}

void run_host() {
  // A write after the browser closed its end fails with EPIPE instead of ending the process, so
  // the loop still ends on its input and marks the instance offline.
  platform::ignore_sigpipe();
  // Before any other thread starts, so that none of them takes the termination requests.
  auto requests = platform::TerminationRequests::start();
  if (!requests)
    util::log::warn("native_messaging", "termination requests end the host at once: {}",
                    requests.error());
  SharedOutput output;
  try {
    output = make_shared_output(STDOUT_FILENO);
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    ::_exit(1);
  }
  HostSession session(std::move(output));
  // However the host ends, a command it claimed and had not sent goes back to the outbox for the
  // next host: on a termination request here, at the end of the input below.
  if (requests) requests->set_last_step([&session] { session.end(); });
  while (auto body = read_frame(STDIN_FILENO, std::nullopt)) session.handle_frame(std::move(*body));
  session.finish();
  // Nothing of the session is used after this, however the process ends from here.
  if (requests) requests->set_last_step({});
}

}  // namespace native_messaging
