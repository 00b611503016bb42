#include "store/imessage_payload.h"

namespace local_state {

util::Json imessage_payload_json(const imessage::PlatformState& state) {
  util::Json platform = state;  // always an object: the state's serialiser writes one
  platform["accounts"] = util::Json::array({{{"displayName", "iMessage"},
                                            {"id", "imessage:local"},
                                            {"platform", "imessage"},
                                            {"platformUserId", "local"}}});
  return {{"_profile", {{"id", "imessage"}, {"name", "imessage"}}},
          {"platforms", {{"imessage", std::move(platform)}}}};
}

}  // namespace local_state
