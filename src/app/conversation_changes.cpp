/*
 * Compares two built documents and produces the update that turns the first into the second.
 * Conversation objects are compared as text and only the differing ones are parsed, while removals
 * are found by a second pass over the earlier document. Both documents must have a layout, as it
 * is dereferenced unchecked.
 */
#include "app/conversation_changes.h"

namespace app {

namespace {

// Platforms are compared by position, so a mere change in their order counts as a difference.
bool same_platforms(const local_state::DocumentLayout& a, const local_state::DocumentLayout& b) {
  if (a.platforms.size() != b.platforms.size()) return false;
  for (size_t i = 0; i < a.platforms.size(); ++i) {
    const auto& x = a.platforms[i];
    const auto& y = b.platforms[i];
    if (x.name != y.name || x.accounts != y.accounts || x.last_fetched != y.last_fetched ||
        x.conversation_ids != y.conversation_ids)
      return false;
  }
  return true;
}

}  // namespace

std::optional<util::Json> conversation_changes(const local_state::Document& held,
                                               const local_state::Document& now) {
  const local_state::DocumentLayout& before = *held.layout;
  const local_state::DocumentLayout& after = *now.layout;

  util::Json conversations = util::Json::array();
  for (const auto& [key, part] : after.parts) {
    auto earlier = before.parts.find(key);
    // Documents built one after another share an unchanged object's text.
    if (earlier != before.parts.end() &&
        (earlier->second.text == part.text || *earlier->second.text == *part.text))
      continue;
    // Written by the document's own builder, so it reads back; one that did not would leave the
    // page without it, and the page then asks for the whole document.
    if (auto object = util::parse_json(*part.text)) conversations.push_back(std::move(*object));
  }
  util::Json removed = util::Json::array();
  for (const auto& [key, part] : before.parts)
    if (!after.parts.contains(key))
      removed.push_back(util::Json{{"conversationId", key.second}, {"platform", key.first}});
  // The platform test catches a pure reordering: ids going from [a, b] to [b, a] with the same
  // texts leave both arrays empty, yet the page still needs the new order.
  if (conversations.empty() && removed.empty() && same_platforms(before, after))
    return std::nullopt;

  // Once anything differs, every current platform is sent whole, changed or not; a platform
  // missing here is no longer listed.
  util::Json platforms = util::Json::object();
  for (const local_state::DocumentLayout::Platform& platform : after.platforms) {
    // Account text that does not parse is sent as an empty array.
    util::Json object{
        {"accounts", util::parse_json(platform.accounts).value_or(util::Json::array())},
        {"conversationIds", platform.conversation_ids}};
    if (platform.last_fetched) object["lastFetched"] = *platform.last_fetched;
    platforms[platform.name] = std::move(object);
  }
  return util::Json{{"_loadedAt", after.loaded_at},
                    {"conversations", std::move(conversations)},
                    {"platforms", std::move(platforms)},
                    {"removed", std::move(removed)}};
}

}  // namespace app
