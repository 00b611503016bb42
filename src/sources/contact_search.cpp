// The name search over contacts, declared with the lookup in contact_lookup.h.
#include <algorithm>

#include "sources/contact_lookup.h"
#include "util/text.h"

namespace contacts {

double name_score(std::string_view name, std::string_view query) {
  const std::string lowered_name = util::text::to_lower(name);
  const std::string lowered_query = util::text::to_lower(util::text::trim_white_space(query));
  if (lowered_query.empty()) return 0;
  if (lowered_name == lowered_query) return 1.0;
  if (lowered_name.starts_with(lowered_query)) return 0.85;
  if (lowered_name.find(lowered_query) != std::string::npos) return 0.7;
  // A query word counts when it is one of the name's words or inside one of them, which a
  // search of the whole name covers; a repeated query word counts each time.
  const auto query_words = util::text::split_white_space(lowered_query);
  std::size_t found = 0;
  for (std::string_view word : query_words)
    if (lowered_name.find(word) != std::string::npos) ++found;
  if (found == 0) return 0;
  return static_cast<double>(found) / static_cast<double>(query_words.size()) * 0.3 + 0.3;
}

util::Result<std::vector<Contact>> search_contacts(std::string_view query, std::uint64_t limit) {
  auto contacts = list_all_contacts();
  if (!contacts) return util::fail(contacts.error());
  std::vector<Contact> found;
  if (util::text::trim_white_space(query).empty()) {
    found = std::move(*contacts);
    sort_in_display_order(found);
  } else {
    std::vector<std::pair<double, Contact>> scored;
    for (Contact& contact : *contacts)
      if (double score = name_score(contact_display(contact), query); score > 0)
        scored.emplace_back(score, std::move(contact));
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [score, contact] : scored) found.push_back(std::move(contact));
  }
  if (found.size() > limit) found.resize(limit);
  return found;
}

}  // namespace contacts
