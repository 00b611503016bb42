#include "app/whatsapp.h"

#include <filesystem>
#include <system_error>

#include "store/connections.h"
#include "store/statements.h"
#include "util/files.h"
#include "util/log.h"
#include "util/send_outcome.h"

namespace app {

namespace {

constexpr const char* kLog = "whatsapp";

// The bridge client as the slot holds it: the slot knows only how to stop what it holds.
class BridgeInSlot : public SidecarProcess {
 public:
  explicit BridgeInSlot(std::shared_ptr<whatsapp::WhatsAppClient> client)
      : client(std::move(client)) {}
  void kill() override { client->kill(); }
  std::shared_ptr<whatsapp::WhatsAppClient> client;
};

std::shared_ptr<whatsapp::WhatsAppClient> bridge_in(const std::shared_ptr<SidecarProcess>& held) {
  auto entry = std::dynamic_pointer_cast<BridgeInSlot>(held);
  return entry ? entry->client : nullptr;
}

// Ends what the slot holds, waiting (bounded by the bridge's stop grace) until it is reaped, and
// empties the slot.
void stop_held(std::shared_ptr<SidecarProcess>& held) {
  if (held) held->kill();
  held.reset();
}

// Removes the folder with everything in it, through the folder's rules: a link planted in it is
// removed, never followed.
void remove_folder(const std::filesystem::path& folder) {
  if (auto removed = util::files::remove_all(folder); !removed)
    util::log::warn(kLog, "{} cannot be removed: {}", util::files::path_text(folder),
                    removed.error());
}

}  // namespace

util::Result<std::shared_ptr<whatsapp::WhatsAppClient>> whatsapp_client(WhatsAppState& state) {
  auto slot = state.client.lock();
  if (!slot) return util::fail(slot.error());
  std::shared_ptr<SidecarProcess>& held = **slot;
  if (auto client = bridge_in(held); client && client->alive()) return client;
  // A dead bridge may still run (it stopped answering) and use the state folder: end it first.
  if (held) held->kill();
  auto started = whatsapp::WhatsAppClient::spawn(state.app.shell(), state.app.store_openings());
  if (!started) return util::fail(started.error());
  held = std::make_shared<BridgeInSlot>(*started);
  return *started;
}

util::Result<util::Json> with_whatsapp_discarded(
    WhatsAppState& state, const std::function<util::Result<util::Json>()>& reset) {
  auto slot = state.client.lock();
  if (!slot) return util::fail(slot.error());
  if (auto client = bridge_in(**slot)) client->discard_and_kill();
  (**slot).reset();
  return reset();
}

util::Result<std::optional<std::string>> send_whatsapp_message(
    WhatsAppState& state, const std::string& conversation_id, const std::string& text,
    const std::optional<std::string>& reply_to, std::chrono::milliseconds timeout) {
  auto client = whatsapp_client(state);
  if (!client) return util::fail(client.error());
  util::Json payload = {{"conversationId", conversation_id},
                        {"replyTo", reply_to ? util::Json(*reply_to) : util::Json()},
                        {"text", text}};
  auto sent = (*client)->request("send", payload, timeout);
  if (!sent && sent.error().code() == util::ErrorCode::timed_out)
    return util::fail(util::outcome_unknown(sent.error()));
  if (!sent) return util::fail(sent.error());
  if (const std::string* id = util::string_member(*sent, "messageId")) return *id;
  return std::optional<std::string>();
}

util::Result<std::string> whatsapp_connect(WhatsAppState& whatsapp, AppState& state) {
  // The bridge first: a connect whose bridge does not start declares no connection, which would
  // wait for a pairing that cannot come.
  auto client = whatsapp_client(whatsapp);
  if (!client) return util::fail(client.error());
  auto db = state.db.lock();
  if (!db) return util::fail(db.error());
  if (auto declared = local_state::ensure_declared(**db, "whatsapp", "local", "WhatsApp");
      !declared)
    return util::fail(declared.error());
  // Unlinking left the connection "disconnected"; pending again, it turns active when the
  // paired account's first snapshot arrives.
  if (auto reactivated = local_state::sql::run(
          **db,
          "UPDATE connections SET status = 'pending', updated_at = datetime('now') "
          "WHERE platform = 'whatsapp' AND status = 'disconnected'",
          "Failed to reactivate WhatsApp connection: ");
      !reactivated)
    return util::fail(reactivated.error());
  return std::string("connecting");
}

util::Result<std::string> whatsapp_relink(WhatsAppState& whatsapp) {
  {
    auto slot = whatsapp.client.lock();
    if (!slot) return util::fail(slot.error());
    stop_held(**slot);
  }
  remove_folder(whatsapp::state_dir() / "auth");
  auto client = whatsapp_client(whatsapp);
  if (!client) return util::fail(client.error());
  return std::string("relinking");
}

util::Result<std::string> whatsapp_status(WhatsAppState& whatsapp) {
  auto slot = whatsapp.client.lock();
  if (!slot) return util::fail(slot.error());
  auto client = bridge_in(**slot);
  return std::string(client && client->alive() ? "running" : "stopped");
}

util::Status whatsapp_unlink(WhatsAppState& whatsapp, AppState& state,
                             std::chrono::milliseconds logout_timeout) {
  {
    auto slot = whatsapp.client.lock();
    if (!slot) return util::fail(slot.error());
    // The outcome does not matter: the bridge is stopped next either way.
    if (auto client = bridge_in(**slot))
      (void)client->request("logout", util::Json::object(), logout_timeout);
    stop_held(**slot);
  }
  remove_folder(whatsapp::state_dir());
  auto db = state.db.lock();
  if (!db) return util::fail(db.error());
  (void)local_state::sql::run(
      **db,
      "UPDATE connections SET status='disconnected', updated_at=datetime('now') "
      "WHERE platform='whatsapp'",
      "");
  return {};
}

util::Status whatsapp_disconnect(WhatsAppState& whatsapp) {
  auto slot = whatsapp.client.lock();
  if (!slot) return util::fail(slot.error());
  stop_held(**slot);
  return {};
}

util::Result<util::Json> whatsapp_fetch_history(WhatsAppState& whatsapp,
                                                const std::string& conversation_id,
                                                std::optional<uint32_t> count) {
  auto client = whatsapp_client(whatsapp);
  if (!client) return util::fail(client.error());
  return (*client)->request(
      "fetch_history",
      {{"conversationId", conversation_id}, {"count", count.value_or(kHistoryCount)}},
      kFetchHistoryTimeout);
}

}  // namespace app
