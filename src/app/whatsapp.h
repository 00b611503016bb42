// The WhatsApp bridge as the application holds it: the one live client in WhatsAppState, started
// on first use and replaced when it is no longer alive, the send that approved actions use, and
// the six WhatsApp commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state.h"
#include "channels/whatsapp.h"

namespace app {

// How long each request waits for the bridge's reply.
inline constexpr std::chrono::milliseconds kSendTimeout{60000};
inline constexpr std::chrono::milliseconds kLogoutTimeout{12000};
inline constexpr std::chrono::milliseconds kFetchHistoryTimeout{30000};
// How many messages a history fetch asks for when the caller names no count.
inline constexpr uint32_t kHistoryCount = 20;

// The slot's client while it is alive; otherwise a new bridge, started under the slot's lock
// after the dead one was ended and reaped (so two bridges never share the state folder). A
// start error leaves the slot as it was. Errors: "Lock error: {}", the start's error.
util::Result<std::shared_ptr<whatsapp::WhatsAppClient>> whatsapp_client(WhatsAppState& state);

// Stops the bridge for a reset of the store: what its store holds unwritten is thrown away
// (after a write under way has ended) and the slot is emptied, so nothing the bridge read before
// reaches the store again; then runs `reset` with the slot still held, so no bridge starts on the
// state folder until it is done. Errors: "Lock error: {}" with nothing done, or `reset`'s own.
util::Result<util::Json> with_whatsapp_discarded(
    WhatsAppState& state, const std::function<util::Result<util::Json>()>& reset);

// Sends a WhatsApp message through the bridge (started when none is alive): the request "send"
// with {"conversationId", "replyTo" (null when absent), "text"}, waiting up to `timeout`. Answers
// the sent message's id when the bridge's result carries it as a text. Errors: whatsapp_client's,
// the request's (the bridge's exit; a time-out with " — it may or may not have gone out" added,
// since the bridge may have sent it without answering) or the bridge's own error text.
util::Result<std::optional<std::string>> send_whatsapp_message(
    WhatsAppState& state, const std::string& conversation_id, const std::string& text,
    const std::optional<std::string>& reply_to, std::chrono::milliseconds timeout = kSendTimeout);

// The commands. whatsapp_connect declares the WhatsApp connection (and makes one that unlinking
// marked "disconnected" pending again, so the re-paired account binds to it), then starts the
// bridge: "connecting". whatsapp_relink stops the bridge, deletes "whatsapp/auth" and starts a
// fresh one: "relinking". whatsapp_status: "running" or "stopped". whatsapp_unlink asks the
// bridge to log out (its answer is not needed), stops it, deletes the "whatsapp" folder and marks
// every WhatsApp connection "disconnected". whatsapp_disconnect stops the bridge and keeps its
// credentials. whatsapp_fetch_history answers the bridge's result unchanged.
util::Result<std::string> whatsapp_connect(WhatsAppState& whatsapp, AppState& state);
util::Result<std::string> whatsapp_relink(WhatsAppState& whatsapp);
util::Result<std::string> whatsapp_status(WhatsAppState& whatsapp);
util::Status whatsapp_unlink(WhatsAppState& whatsapp, AppState& state,
                             std::chrono::milliseconds logout_timeout = kLogoutTimeout);
util::Status whatsapp_disconnect(WhatsAppState& whatsapp);
util::Result<util::Json> whatsapp_fetch_history(WhatsAppState& whatsapp,
                                                const std::string& conversation_id,
                                                std::optional<uint32_t> count);

}  // namespace app
