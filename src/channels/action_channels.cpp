/*
 * Decides by exact text comparison whether an action goes out through a direct channel, through
 * the browser extension or neither. Both predicates build on the same two lookups, so they never
 * hold together for one action.
 */
#include "channels/action_channels.h"

namespace actions {

ActionKind action_kind(std::string_view type) {
  if (type == "send" || type == "reply" || type == "delegate") return ActionKind::send;
  if (type == "follow") return ActionKind::follow;
  return ActionKind::other;
}

std::optional<DirectChannel> direct_channel(std::string_view platform) {
  if (platform == "gmail" || platform == "email") return DirectChannel::gmail;
  if (platform == "whatsapp") return DirectChannel::whatsapp;
  if (platform == "imessage") return DirectChannel::imessage;
  return std::nullopt;
}

std::string_view channel_name(DirectChannel channel) {
  switch (channel) {
    case DirectChannel::gmail:
      return "gmail";
    case DirectChannel::whatsapp:
      return "whatsapp";
    case DirectChannel::imessage:
      return "imessage";
  }
  // Reached only by a value outside the enumerators; it gives every path a return.
  return "gmail";
}

bool is_direct_send(const local_state::Action& action) {
  return action_kind(action.type) == ActionKind::send && action.source_platform &&
         direct_channel(*action.source_platform);
}

// A send without a source platform is not direct, so it counts as browser-bound.
bool is_browser_bound(const local_state::Action& action) {
  const ActionKind kind = action_kind(action.type);
  return kind == ActionKind::follow || (kind == ActionKind::send && !is_direct_send(action));
}

}  // namespace actions
