// Which way an action of the ledger leaves the machine: its kind by type, and for a send the
// channel its platform names (Gmail, WhatsApp, Messages) or, for every other platform and for a
// follow, the browser extension.
#pragma once

#include <optional>
#include <string_view>

#include "store/actions.h"

namespace actions {

// The branch an action's type takes, compared byte for byte.
enum class ActionKind { send, follow, other };
ActionKind action_kind(std::string_view type);

// The channel a send goes through by its platform, compared exactly; nothing for the platforms
// that the browser extension serves. "email", the platform of e-mail conversations and of the
// reply drafts made from them, goes through Gmail like "gmail".
enum class DirectChannel { gmail, whatsapp, imessage };
std::optional<DirectChannel> direct_channel(std::string_view platform);
// The channel's name, as attempts record it: "gmail", "whatsapp", "imessage".
std::string_view channel_name(DirectChannel channel);

// A send through Gmail, WhatsApp or Messages (not the browser extension).
bool is_direct_send(const local_state::Action& action);
// A send or follow that the browser extension carries out.
bool is_browser_bound(const local_state::Action& action);

}  // namespace actions
