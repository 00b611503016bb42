/*
 * Finds a bridge program, runs it behind the line client and sorts what it prints. Replies go back
 * to the waiting requests, status frames go to the page, and message and conversation frames are
 * merged into a locked store that a flusher thread writes out. The reader thread fills the store
 * and rings its bell, and the flusher works from that same store until the output has ended.
 * Shutdown follows this flow: the bridge stops first, its output is then read out, and the flusher
 * is stopped last.
 */
#include "channels/whatsapp.h"

#include "platform/system_folders.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace whatsapp {
namespace {

constexpr const char* kLog = "whatsapp";
constexpr const char* kProgram = "zomet-whatsapp";

// Something stands at `path`, and, inside the Zomet folder, it is not another user's file: what
// another user put there is not run.
bool has_entry(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link passes this test. An error
  // while looking counts as nothing there, and the search moves on.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) return false;
  if (!util::files::belongs_to_another_user(path)) return true;
  util::log::warn("whatsapp", "{} belongs to another user; it is not run",
                  util::files::path_text(path));
  return false;
}

sidecar::ClientTexts bridge_texts() {
  return {
      .spawn_failed = "Failed to spawn whatsapp sidecar ({}). Is `node` on PATH?",
      .not_running = "whatsapp sidecar is not running",
      .write_failed = "Failed to write to whatsapp sidecar: {}",
      .timed_out = "whatsapp sidecar timed out after {}",
      .disconnected = "whatsapp sidecar disconnected",
      .exited = "whatsapp sidecar exited",
      .default_error = "whatsapp sidecar error",
  };
}

// The result is dropped on purpose: a status that could not be delivered is neither logged nor
// sent again.
void emit_status(platform::Shell& shell, const util::Json& frame) {
  (void)shell.emit("whatsapp-status", frame);
}

// Changes the store under its lock and, when that left it changed, rings the flusher's bell once
// the lock is let go.
template <class Change>
void change_store(SharedStore& store, Change&& change) {
  bool changed = false;
  {
    auto locked = store.lock();
    if (!locked) {
      util::log::warn(kLog, "frame dropped: {}", locked.error());
      return;
    }
    change(**locked);
    // This is the store's own flag, not a report on this one change: if an earlier change left it
    // set, the bell rings again.
    changed = (*locked)->changed;
  }
  if (changed) store.bell.ring();
}

void merge(SharedStore& store, util::Json conversation) {
  change_store(store, [&](Store& held) { upsert_conversation(held, std::move(conversation)); });
}

}  // namespace

BridgeLookup default_lookup() {
  BridgeLookup lookup;
  // When the executable's path is unknown the folder stays unset, and find_bridge skips that
  // candidate.
  if (auto self = platform::current_executable()) lookup.executable_dir = self->parent_path();
  lookup.zomet_home = paths::zomet_home();
#ifdef ZOMET_WHATSAPP_DEV_SCRIPT
  lookup.development_script = fs::path(ZOMET_WHATSAPP_DEV_SCRIPT);
#endif
  return lookup;
}

std::optional<std::vector<std::string>> find_bridge(const BridgeLookup& lookup) {
  if (lookup.executable_dir && has_entry(*lookup.executable_dir / kProgram))
    return std::vector<std::string>{util::files::path_text(*lookup.executable_dir / kProgram)};
  fs::path bin = lookup.zomet_home / "bin";
  if (has_entry(bin / kProgram))
    return std::vector<std::string>{util::files::path_text(bin / kProgram)};
  // Scripts are tried only after both programs, so an installed program wins over a development
  // script. They need an interpreter, hence two arguments, such as "node" and
  // ".../bin/whatsapp/serve.js".
  for (const std::optional<fs::path>& script :
       {lookup.development_script, std::optional<fs::path>(bin / "whatsapp" / "serve.js")})
    if (script && has_entry(*script))
      return std::vector<std::string>{"node", util::files::path_text(*script)};
  return std::nullopt;
}

fs::path state_dir() {
  return paths::zomet_home() / "whatsapp";
}

// Names only the two places under the Zomet folder, where a user can install something; the other
// candidates are left out.
std::string not_built_text(const BridgeLookup& lookup) {
  fs::path bin = lookup.zomet_home / "bin";
  return "whatsapp sidecar not built - install the bridge program as " +
         util::files::path_text(bin / kProgram) + ", or its built script as " +
         util::files::path_text(bin / "whatsapp" / "serve.js") + " to run it with node";
}

bool handle_bridge_line(platform::Shell& shell, SharedStore& store, util::Json& line) {
  // Tested before the type, so {"id":7,"type":"message","ok":true} answers request 7 and is not
  // merged.
  if (sidecar::reply_id(line)) return false;  // a reply, whatever else it carries
  const std::string* type = util::string_member(line, "type");
  if (!type) return false;
  auto data = line.find("data");
  bool has_data = data != line.end();
  if (*type == "ready") {
    if (const std::string* self_id = has_data ? util::string_member(*data, "selfId") : nullptr) {
      change_store(store, [&](Store& held) { set_own_number(held, *self_id); });
    }
    // Sent after the number was put in the store, so a page that reacts to "ready" does not get
    // ahead of it.
    emit_status(shell, line);
  } else if (*type == "qr" || *type == "connection" || *type == "relink_required") {
    emit_status(shell, line);
  } else if (*type == "message") {
    util::log::info(kLog, "message frame received");
    if (has_data) {
      auto id = data->is_object() ? data->find("conversationId") : data->end();
      // Copied rather than moved, because the message keeps its own conversationId when it is
      // moved below. Data that is not an object, or lacks the key, gives null.
      util::Json conversation_id = data->is_object() && id != data->end() ? *id : util::Json();
      util::Json messages = util::Json::array();
      messages.push_back(std::move(*data));
      // A single message is wrapped as a conversation of one, so both frame kinds share one merge:
      // {"conversationId":"c1","text":"hi"} becomes
      // {"conversationId":"c1","messages":[{"conversationId":"c1","text":"hi"}]}.
      merge(store,
            {{"conversationId", std::move(conversation_id)}, {"messages", std::move(messages)}});
    }
  } else if (*type == "conversation") {
    util::log::info(kLog, "conversation frame received");
    if (has_data) merge(store, std::move(*data));
  }
  // Frames of an unknown type are taken as well, and so dropped silently.
  return true;
}

util::Result<std::shared_ptr<WhatsAppClient>> WhatsAppClient::spawn(platform::Shell& shell,
                                                                    local_state::Openings& openings,
                                                                    const BridgeOptions& options) {
  auto argv = find_bridge(options.lookup);
  if (!argv) return util::fail(not_built_text(options.lookup));
  // Made before the bridge starts, since the reader may merge frames before the flusher exists;
  // they wait here. The handlers, the flusher and the client share its ownership.
  auto store = std::make_shared<SharedStore>();

  sidecar::ClientSpec spec;
  spec.argv = std::move(*argv);
  spec.environment = {{"ZOMET_WA_DIR", util::files::path_text(state_dir())}};
  spec.texts = bridge_texts();
  // terminate() honours this too, so new requests fail at once instead of being written to a
  // bridge in its grace period.
  spec.kill_clears_alive = true;
  // One bad line costs only that line, and a bridge nobody reads any more is stopped.
  spec.skip_unreadable_lines = true;
  spec.end_program_when_dead = kStopGrace;
  spec.on_line = [&shell, store](util::Json& line) {
    return handle_bridge_line(shell, *store, line);
  };
  // The reading flag is already clear when this runs, so the ring wakes the flusher to see that
  // the output has ended.
  spec.on_output_end = [store] { store->bell.ring(); };
  spec.on_error_line = [](std::string_view line) {
    if (!util::text::trim_white_space(line).empty())
      util::log::debug(kLog, "{}", util::text::replace_invalid_utf8(line));
  };
  auto line = sidecar::SidecarClient::spawn(std::move(spec));
  if (!line) return util::fail(line.error());

  auto client = std::shared_ptr<WhatsAppClient>(new WhatsAppClient(std::move(*line), store));
  // Follows the reading flag, not the alive flag: after a timed-out request the client is dead
  // while lines may still arrive that need writing. The thread holds the flag and the store but
  // not the client, whose destructor has to join it.
  client->flusher_ = std::jthread([&shell, &openings, reading = client->line_->reading_flag(),
                                   store, tick = options.flush_tick](std::stop_token stop) {
    run_flusher(shell, openings, *reading, *store, stop, tick);
  });
  return client;
}

WhatsAppClient::WhatsAppClient(std::shared_ptr<sidecar::SidecarClient> line,
                               std::shared_ptr<SharedStore> store)
    : line_(std::move(line)), store_(std::move(store)) {}

WhatsAppClient::~WhatsAppClient() {
  // The bridge is ended first and its output read to the end, so the flusher's last flush
  // holds every line it printed.
  line_->terminate(kStopGrace);
  if (!line_->wait_for_output_end(std::chrono::steady_clock::now() + kLastFlushBound))
    util::log::warn(kLog, "output still unread after {}ms; flushing what was merged",
                    kLastFlushBound.count());
  // Requested only after the wait above; an earlier stop could end the flusher before the bridge's
  // final lines were merged.
  flusher_.request_stop();
  if (flusher_.joinable()) flusher_.join();
}

util::Result<util::Json> WhatsAppClient::request(std::string_view action, const util::Json& payload,
                                                 std::chrono::milliseconds timeout) {
  // A time-out or failed write here ends the whole bridge, not just this request. That happens on
  // the caller's thread, so a 5 s timeout can take about 7 s to return when the bridge uses up its
  // 2000 ms grace.
  return line_->request(action, payload, std::nullopt, timeout);
}

void WhatsAppClient::kill() {
  // Uses the line client's terminate(), not its kill(), which would give the bridge no grace. The
  // flusher is not joined here; the destructor does that.
  line_->terminate(kStopGrace);
}

void WhatsAppClient::discard_and_kill() {
  // Must come first: during the grace period the reader still merges frames, and the flusher could
  // write them.
  discard(*store_);
  kill();
}

bool WhatsAppClient::alive() const {
  return line_->alive();
}

int WhatsAppClient::pid() const {
  return line_->pid();
}

}  // namespace whatsapp
