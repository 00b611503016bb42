#include "store/imessage_payload.h"

namespace local_state {

util::Json imessage_payload_json(util::Json state) {
  util::Json platform = state.is_object() ? std::move(state) : util::Json::object();
  platform["accounts"] = util::Json::array({{{"displayName", "iMessage"},
                                            {"id", "imessage:local"},
                                            {"platform", "imessage"},
                                            {"platformUserId", "local"}}});
  return {{"_profile", {{"id", "imessage"}, {"name", "imessage"}}},
          {"platforms", {{"imessage", std::move(platform)}}}};
}

}  // namespace local_state
