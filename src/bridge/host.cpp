#include "bridge/host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bridge/browser_sends.h"
#include "bridge/frames.h"
#include "bridge/host_files.h"
#include "bridge/leftover_files.h"
#include "bridge/relay.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/stop_point.h"
#include "platform/termination.h"
#include "store/attempts.h"
#include "store/ingest.h"
#include "store/open.h"
#include "util/data_event.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"

namespace native_messaging {

using Clock = std::chrono::steady_clock;

// A data message the store has not taken yet.
struct WaitingData {
  // The first one waiting is kept parsed between its tries; those behind it wait as their compact
  // text, which costs a fraction of a parsed document.
  std::optional<util::Json> message;
  std::string text;
  std::string profile;  // the profile it was stamped with and is answered for
  Clock::time_point arrived;
  bool told = false;  // its wait is logged once
};

struct HostState {
  // The profile the first message naming one gave; the host serves it alone.
  std::optional<std::string> profile;
  Output output;
  std::optional<Relay> relay;
  bool relay_tried = false;
  // What the store has still to learn, oldest first, each kept in its file; tried again until the
  // store takes it.
  SendJournal journal;
  std::optional<Clock::time_point> retry_records_at;
  // The data messages the store has still to take, in the order they came, and the bytes of
  // those waiting as text.
  std::deque<WaitingData> waiting_data;
  size_t waiting_data_bytes = 0;
  std::optional<Clock::time_point> retry_data_at;
  // The store files this host has opened: one gone from its path is not made anew.
  local_state::Openings openings;
  // The store connection, opened by the first message that needs one and kept for the next, so a
  // stream of messages pays for one opening; reopened when another file stands at its path.
  std::optional<local_state::Connection> store;

  std::string profile_or_default() const { return profile.value_or("default"); }
};

namespace {

namespace files = util::files;
using util::Json;

constexpr const char* kLog = "native_messaging";
// How long one try of the store waits for a lock that another connection holds: a moment, so the
// loop stays free for the browser's other messages; what the store did not take is tried again
// soon. A data message is tried again sooner than a record, since it is answered only once it is
// stored, and it is logged once however often it is tried.
constexpr int kStoreTryMs = 250;
constexpr auto kRecordRetry = std::chrono::milliseconds(500);
constexpr auto kDataRetry = std::chrono::milliseconds(50);

util::Result<local_state::Connection*> store_of(HostState& state) {
  if (state.store) {
    if (auto current = local_state::reopen_if_replaced(state.openings, *state.store); !current)
      return util::fail(current.error());
    return &*state.store;
  }
  auto db = local_state::init(state.openings);
  if (!db) return util::fail(db.error());
  // A host may meet an older store before the application does: its attempts are read as this
  // version reads them; a store too busy now is brought over by the next opening.
  if (auto upgraded = local_state::upgrade_older_attempts(*db); !upgraded)
    util::log::info(kLog, "older attempts wait for the next opening: {}", upgraded.error());
  state.store = std::move(*db);
  return &*state.store;
}

// Writes the records the store has not taken yet, in order, waiting at most `busy_ms` for a
// locked store; the first that fails stops the round and waits for the next.
void write_records(HostState& state, int busy_ms) {
  if (state.journal.empty()) return;
  auto db = store_of(state);
  util::Status written = db ? util::Status{} : util::fail(db.error());
  if (db) {
    (void)(*db)->set_busy_timeout(busy_ms);
    written = state.journal.apply(**db);
  }
  if (!written)
    util::log::warn(kLog, "result of action {} not written yet: {}",
                    state.journal.front().action_id, written.error());
  state.retry_records_at =
      state.journal.empty() ? std::nullopt : std::optional(Clock::now() + kRecordRetry);
}

void send(HostState& state, const Json& reply) {
  (void)state.output.send(reply);
}

void handle_hello(const Json& message, HostState& state) {
  auto protocol = message.find("protocol");
  if (protocol != message.end() && protocol->is_number_unsigned() &&
      protocol->get<uint64_t>() != static_cast<uint64_t>(kHostProtocol)) {
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(util::time::now().time_since_epoch())
            .count();
    append_activity({{"action", "bridge:protocol_mismatch"},
                     {"extensionProtocol", *protocol},
                     {"hostProtocol", kHostProtocol},
                     {"ts", static_cast<int64_t>(millis)}});
  }
  send(state, {{"type", "ack"},
               {"hello", true},
               {"hostVersion", kHostVersion},
               {"protocol", kHostProtocol}});
}

void send_data_answer(HostState& state, const WaitingData& data,
                      const util::Result<local_state::IngestResult>& ingested) {
  if (!ingested) {
    send(state, {{"type", "error"}, {"message", ingested.error()}});
    return;
  }
  util::touch_data_event();
  send(state, {{"type", "ack"},
               {"conversations", ingested->conversations},
               {"messages", ingested->messages},
               {"profile", data.profile}});
}

// Offers the waiting data messages to the store in order, each try waiting at most a moment for a
// lock another connection holds. The first one the store is too busy for stops the round and is
// tried again soon, until kDataWaitLimit after its arrival; then it is answered with the store's
// error, as any other failure of the store is.
void write_waiting_data(HostState& state) {
  state.retry_data_at.reset();
  while (!state.waiting_data.empty()) {
    WaitingData& data = state.waiting_data.front();
    if (!data.message) {
      state.waiting_data_bytes -= data.text.size();
      data.message = util::parse_json(data.text);  // the host's own compact text
      data.text = std::string();
      if (!data.message) {
        state.waiting_data.pop_front();
        continue;
      }
    }
    util::Result<local_state::IngestResult> ingested = util::fail("not tried");
    try {
      ingested = store_of(state).and_then([&](local_state::Connection* db) {
        (void)db->set_busy_timeout(kStoreTryMs);
        return local_state::ingest_zomet_json(*db, *data.message);
      });
    } catch (const std::exception& e) {
      util::log::warn(kLog, "message dropped: {}", e.what());
      state.waiting_data.pop_front();
      continue;
    }
    const auto now = Clock::now();
    const auto give_up_at = data.arrived + kDataWaitLimit;
    if (!ingested && ingested.error().code() == util::ErrorCode::store_busy && now < give_up_at) {
      if (!std::exchange(data.told, true))
        util::log::info(kLog, "a data message of {} waits for the store: {}", data.profile,
                        ingested.error());
      state.retry_data_at = std::min(now + kDataRetry, give_up_at);
      return;
    }
    send_data_answer(state, data, ingested);
    state.waiting_data.pop_front();
  }
}

void handle_data(Json& message, HostState& state) {
  const std::string profile = state.profile_or_default();
  // The host's own time of receipt, whatever the message says: the store orders one profile's
  // snapshots by it, however late one of them reaches it.
  message[local_state::kReceivedAtMember] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(util::time::now().time_since_epoch())
          .count());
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
  WaitingData data{std::nullopt, {}, profile, Clock::now()};
  if (!state.waiting_data.empty()) {
    // Behind one the store has not taken yet: it waits its turn, as text.
    data.text = util::dump_compact(message);
    const bool within = state.waiting_data_bytes <= kWaitingDataBound;
    state.waiting_data_bytes += data.text.size();
    if (within && state.waiting_data_bytes > kWaitingDataBound)
      util::log::info(kLog,
                      "{} bytes of data messages wait for the store: no more input is read until "
                      "it takes them",
                      state.waiting_data_bytes);
    state.waiting_data.push_back(std::move(data));
    return;
  }
  data.message = std::move(message);
  state.waiting_data.push_back(std::move(data));
  write_waiting_data(state);
}

// Hands the data messages the store did not take to the application, which ingests leftover
// bridge files whenever the change signal makes it read the store again.
void hand_over_waiting_data(HostState& state) {
  size_t left = 0;
  for (WaitingData& data : state.waiting_data) {
    const std::string text = data.message ? util::dump_compact(*data.message) : data.text;
    if (auto written = leave_for_application(data.profile, text); !written) {
      util::log::error(kLog, "a data message of {} is lost: {}", data.profile, written.error());
      continue;
    }
    ++left;
  }
  if (left > 0) {
    util::log::info(kLog, "{} data messages the store did not take are left for the application",
                    left);
    util::touch_data_event();
  }
  state.waiting_data.clear();
  state.waiting_data_bytes = 0;
}

void handle_result(const Json& message, HostState& state) {
  platform::stop_point("answer");
  append_activity(message);
  const std::string* action_id = util::string_member(message, "actionId");
  if (!action_id) return;
  SendRecord record;
  record.kind = SendRecord::Kind::result;
  record.action_id = *action_id;
  record.at = util::time::sqlite_datetime(util::time::now());
  if (const std::string* attempt = util::string_member(message, kAttemptKey))
    record.attempt_id = *attempt;
  else if (state.relay)
    record.attempt_id = state.relay->relayed_attempt(*action_id);
  auto ok_member = message.find("ok");
  record.ok = ok_member != message.end() && ok_member->is_boolean() && ok_member->get<bool>();
  if (const std::string* error = util::string_member(message, "error")) record.error = *error;
  if (const std::string* message_id = util::string_member(message, "messageId"))
    record.result = *message_id;
  else if (record.ok)
    record.result = util::dump_compact(message);
  state.journal.keep(std::move(record));
  platform::stop_point("answer_record");
  write_records(state, kStoreTryMs);
  if (state.journal.empty()) platform::stop_point("record_applied");
}

void handle_declare_request(const Json& message, HostState& state) {
  const std::string* platform = util::string_member(message, "platform");
  if (!platform) return;
  if (platform->size() > kMaxPlatformBytes) {
    send(state, {{"type", "error"},
                 {"message", "The platform name is longer than " +
                                 std::to_string(kMaxPlatformBytes) + " bytes"}});
    return;
  }
  (void)files::create_dirs(requests_dir());
  Json request = {{"platform", *platform},
                  {"profileId", state.profile_or_default()},
                  {"ts", util::time::rfc3339(util::time::now())}};
  (void)files::write_atomic(requests_dir() / ("declare-" + sanitize_profile(*platform) + ".json"),
                            util::dump_compact(request));
  send(state, {{"type", "ack"}, {"declared", *platform}});
}

void handle_slack_workspaces(const Json& message, const HostState& state) {
  if (!state.profile) return;
  auto workspaces = message.find("workspaces");
  if (workspaces == message.end()) return;
  fs::path path = instance_path(*state.profile);
  std::optional<Json> record = read_json_file(path);
  if (!record) record = Json{{"profileId", *state.profile}};
  // A report of the workspaces the record holds already changes nothing: no write, no signal.
  else if (!record->is_object() || record->value("slackWorkspaces", Json()) == *workspaces)
    return;
  (*record)["slackWorkspaces"] = *workspaces;
  (void)files::create_dirs(instances_dir());
  (void)files::write_atomic(path, util::dump_pretty(*record));
  util::touch_data_event();
}

void start_relay(HostState& state) {
  if (state.relay_tried) return;
  state.relay_tried = true;
  auto started = Relay::start(*state.profile);
  if (!started) {
    util::log::warn(kLog, "the outbox of {} is not relayed: {}", *state.profile, started.error());
    return;
  }
  state.relay.emplace(std::move(*started));
}

// The profile bookkeeping of every message; false when the message is refused (answered).
bool note_profile(const Json& message, HostState& state) {
  if (!message.is_object()) return true;
  auto profile = message.find("_profile");
  const std::string* id = nullptr;
  std::optional<std::string> name;
  if (profile != message.end() && profile->is_object()) {
    id = util::string_member(*profile, "id");
    if (const std::string* n = util::string_member(*profile, "name")) name = *n;
  }
  if (!id) return true;
  if (auto valid = check_profile_id(*id); !valid) {
    send(state, {{"type", "error"}, {"message", valid.error()}});
    return false;
  }
  if (state.profile && *state.profile != *id) {
    // One host serves one profile: its records and its outbox stay the first profile's.
    util::log::warn(kLog, "a message for another browser profile than {} is refused",
                    *state.profile);
    send(state, {{"type", "error"}, {"message", "This connection serves another browser profile"}});
    return false;
  }
  std::optional<std::string> version;
  if (const std::string* v = util::string_member(message, "version")) version = *v;
  state.profile = *id;
  touch_instance(*state.profile, name, version, true);
  start_relay(state);
  return true;
}

void handle_message(Json& message, HostState& state) {
  if (!note_profile(message, state)) return;
  const std::string* type_member = util::string_member(message, "type");
  if (!type_member) return;
  const std::string type = *type_member;
  if (type == "ping") {
    send(state, {{"type", "pong"}});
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

// The top-level "type" of a JSON text, read without building the value, by the parser's rule for
// a key given more than once: the last one counts. Nothing when the text has none, when the last
// one is not text, or when the text is not JSON.
class TypeScan : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> type;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (next_is_type_ && depth_ == 1) {
      type = std::move(text);
      next_is_type_ = false;
      return true;
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    next_is_type_ = depth_ == 1 && name == "type";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    type.reset();
    return false;
  }

 private:
  bool value() {
    // A "type" that is not text: as things stand, the message has no type to be read.
    if (next_is_type_ && depth_ == 1) type.reset();
    next_is_type_ = false;
    return true;
  }
  bool open() {
    (void)value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool next_is_type_ = false;
};

std::optional<std::string> type_of(const std::string& body) {
  TypeScan scan;
  (void)Json::sax_parse(body, &scan, Json::input_format_t::json, false);
  return scan.type;
}

}  // namespace

HostSession::HostSession() : state_(std::make_unique<HostState>()) {}
HostSession::~HostSession() = default;

Output& HostSession::output() {
  return state_->output;
}

void HostSession::handle_frame(std::string body) {
  if (body.size() > kMaxPlainMessage && type_of(body) != "data") {
    util::log::warn(kLog, "a message of {} bytes that is not data is dropped", body.size());
    return;
  }
  if (auto in_proportion = util::json_in_proportion(body); !in_proportion) {
    util::log::warn(kLog, "a message is refused: {}", in_proportion.error());
    send(*state_, {{"type", "error"}, {"message", "Refused: " + in_proportion.error()}});
    return;
  }
  auto message = util::parse_json(body);
  body = std::string();  // a frame may be large: free it before the message is handled
  if (!message) return;
  try {
    handle_message(*message, *state_);
  } catch (const std::exception& e) {
    util::log::warn(kLog, "message dropped: {}", e.what());
  }
}

bool HostSession::wants_input() const {
  return state_->output.pending_bytes() <= kOutputBound &&
         state_->waiting_data_bytes <= kWaitingDataBound;
}

void HostSession::tick(Clock::time_point now) {
  HostState& state = *state_;
  if (state.retry_data_at && now >= *state.retry_data_at) write_waiting_data(state);
  if (state.retry_records_at && now >= *state.retry_records_at) write_records(state, kStoreTryMs);
  if (state.relay) {
    state.relay->relay(
        state.output, [&state] { return store_of(state); }, state.journal, now);
    if (!state.journal.empty() && !state.retry_records_at) write_records(state, kStoreTryMs);
  }
}

std::optional<Clock::time_point> HostSession::next_due() const {
  std::optional<Clock::time_point> due = state_->retry_records_at;
  if (auto data = state_->retry_data_at; data && (!due || *data < *due)) due = data;
  if (state_->relay)
    if (auto relay = state_->relay->due(); relay && (!due || *relay < *due)) due = relay;
  return due;
}

int HostSession::outbox_fd() const {
  return state_->relay ? state_->relay->watch_fd() : -1;
}

void HostSession::outbox_changed(Clock::time_point now) {
  if (state_->relay) state_->relay->outbox_changed(now);
}

bool HostSession::write_output(int fd) {
  HostState& state = *state_;
  auto progress = state.output.write_some(fd);
  if (!progress) {
    util::log::info(kLog, "the browser no longer reads: {}", progress.error());
    return false;
  }
  if (state.relay) {
    state.relay->progress(*progress, state.journal, Clock::now());
    if (!state.journal.empty() && !state.retry_records_at) write_records(state, kStoreTryMs);
  }
  return true;
}

void HostSession::end(int fd) {
  HostState& state = *state_;
  try {
    const auto write_until = Clock::now() + kEndingWriteBound;
    while (fd >= 0 && !state.output.empty() && Clock::now() < write_until) {
      platform::Readiness out{fd, false, true};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(write_until - Clock::now());
      auto ready = platform::wait_for({&out, 1}, left);
      if (!ready || *ready == 0 || !write_output(fd)) break;
    }
    (void)state.output.drop_all();
    if (state.relay) state.relay->end(state.journal);
    // One last try for what the store has still to learn; the rest waits in its files for the
    // application.
    write_records(state, static_cast<int>(kEndingStoreBound.count()));
    if (!state.journal.empty())
      util::log::info(kLog, "{} records of sends are left to the application",
                      state.journal.size());
    hand_over_waiting_data(state);
    state.relay.reset();
    if (state.profile) touch_instance(*state.profile, std::nullopt, std::nullopt, false);
  } catch (const std::exception& e) {
    util::log::error(kLog, "the host's end: {}", e.what());
  }
  util::log::logger().flush();
}

void run_host() {
  // A write after the browser closed its end fails with EPIPE instead of ending the process, so
  // the loop still ends on its own terms and marks the instance offline.
  platform::ignore_sigpipe();
  auto signals = platform::TerminationSignals::open();
  if (!signals)
    util::log::warn(kLog, "termination requests end the host at once: {}", signals.error());
  HostSession session;
  FrameReader reader;
  std::optional<int> ending_signal;
  constexpr int kIn = 0, kOut = 1;
  while (!ending_signal) {
    // Input held up while the browser does not read is still watched for its end: what the pipe
    // still holds of it is read then, no more than a pipe holds, and the host ends as at any end
    // of input.
    platform::Readiness waits[4] = {
        {kIn, session.wants_input(), false, true},
        {kOut, false, !session.output().empty()},
        {session.outbox_fd(), session.outbox_fd() >= 0, false},
        {signals ? signals->fd() : -1, bool(signals), false},
    };
    std::optional<std::chrono::milliseconds> timeout;
    if (auto due = session.next_due())
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()));
    auto ready = platform::wait_for(waits, timeout);
    if (!ready) {
      util::log::error(kLog, "the host cannot wait for its input: {}", ready.error());
      break;
    }
    if (waits[3].readable && (ending_signal = signals->take())) break;
    if (waits[1].writable && !session.write_output(kOut)) break;
    if (waits[0].readable) {
      auto read = platform::read_some(kIn, reader.space());
      if (!read || *read == 0) break;
      const auto step = reader.filled(*read);
      if (step == FrameReader::Step::refused) {
        util::log::warn(kLog,
                        "the browser announced a message of {} bytes, which no message may "
                        "be (at most {}): the host ends",
                        reader.announced(), kMaxFrameLength);
        break;
      }
      if (step == FrameReader::Step::frame) session.handle_frame(reader.take());
    }
    if (waits[2].readable) session.outbox_changed(Clock::now());
    session.tick(Clock::now());
  }
  session.end(kOut);
  if (ending_signal) platform::TerminationSignals::end_by(*ending_signal);
}

}  // namespace native_messaging
