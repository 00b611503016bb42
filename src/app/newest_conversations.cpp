/*
 * Cuts the inbox document down to the conversations a caller picked, walking the document's layout
 * platform by platform. The caller's list only selects: order comes from the layout, and a key
 * listed twice still gives one conversation.
 */
#include "app/newest_conversations.h"

#include <set>

namespace app {

util::Json newest_conversations(const local_state::Document& document,
                                const std::vector<local_state::ConversationKey>& newest) {
  const local_state::DocumentLayout& layout = *document.layout;
  const std::set<local_state::ConversationKey> chosen(newest.begin(), newest.end());
  util::Json platforms = util::Json::object();
  for (const local_state::DocumentLayout::Platform& platform : layout.platforms) {
    util::Json conversations = util::Json::array();
    for (const std::string& id : platform.conversation_ids) {
      local_state::ConversationKey key{platform.name, id};
      if (!chosen.contains(key)) continue;
      // Each id in the layout needs a part under the same key, since at() throws when there is
      // none.
      const local_state::DocumentPart& part = layout.parts.at(key);
      // Written by the document's own builder, so it reads back; one that did not is left to the
      // whole document.
      if (auto object = util::parse_json(*part.text)) conversations.push_back(std::move(*object));
    }
    // A platform with no chosen conversation still gets its object, with an empty "conversations"
    // array.
    util::Json object{
        {"accounts", util::parse_json(platform.accounts).value_or(util::Json::array())},
        {"conversations", std::move(conversations)}};
    if (platform.last_fetched) object["lastFetched"] = *platform.last_fetched;
    platforms[platform.name] = std::move(object);
  }
  return util::Json{{"_loadedAt", layout.loaded_at}, {"platforms", std::move(platforms)}};
}

}  // namespace app
