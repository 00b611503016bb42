/*
 * Turns a participant's name or handle into a ranked JSON list of contacts. The vector of search
 * results is the backbone: match_input numbers its entries for the intelligence program, the
 * program's answer is an index back into it, and the picked entry is moved out to the front of the
 * list. What remains keeps the search order, with confidences that fall by position. Without a
 * usable pick the list holds search results alone.
 */
#include "app/person_suggestions.h"

#include <algorithm>
#include <vector>

#include "channels/intelligence.h"
#include "sources/contact_lookup.h"
#include "store/record_json.h"
#include "util/text.h"

namespace app {

using util::Json;

namespace {

constexpr std::uint64_t kCandidates = 8;
constexpr int64_t kFirstConfidence = 65;
constexpr int64_t kConfidenceStep = 12;
constexpr int64_t kLeastConfidence = 15;

// A search that fails counts as finding nobody.
std::vector<contacts::Contact> search(std::string_view text) {
  auto found = contacts::search_contacts(util::text::trim_white_space(text), kCandidates);
  return found ? std::move(*found) : std::vector<contacts::Contact>{};
}

intelligence::MatchPersonInput match_input(const std::vector<contacts::Contact>& candidates,
                                           const std::string& name,
                                           const std::optional<std::string>& platform,
                                           const std::optional<std::string>& handle,
                                           const std::optional<std::string>& context) {
  intelligence::MatchPersonInput input{{name, platform, handle, context}, {}};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const contacts::Contact& contact = candidates[i];
    intelligence::ContactCandidate candidate;
    // The id is the position in `candidates`, not the contact's recordId, so
    // suggest_person_matches can index with the answer directly. The vector must therefore stay
    // unchanged until the pick has been used.
    candidate.id = static_cast<int64_t>(i);
    candidate.name = contacts::contact_display(contact);
    // Emails, like the socials below, stay unset rather than become an empty list when the contact
    // has none.
    if (!contact.emails.empty()) candidate.emails = contact.emails;
    candidate.organization = contact.organization;
    if (!contact.socialProfiles.empty()) {
      candidate.socials.emplace();
      for (const contacts::SocialProfile& profile : contact.socialProfiles)
        candidate.socials->push_back(profile.service + ":" + profile.username);
    }
    input.candidates.push_back(std::move(candidate));
  }
  return input;
}

Json suggestion(const contacts::Contact& contact, int64_t confidence, const std::string& reason,
                const char* source) {
  return Json{{"confidence", confidence},
              {"emails", contact.emails},
              {"name", contacts::contact_display(contact)},
              {"organization", local_state::nullable(contact.organization)},
              {"reason", reason},
              {"recordId", contact.recordId},
              {"source", source},
              {"sourceIndex", contact.sourceIndex}};
}

}  // namespace

util::Result<Json> suggest_person_matches(const std::string& name,
                                          const std::optional<std::string>& platform,
                                          const std::optional<std::string>& handle,
                                          const std::optional<std::string>& context) {
  std::vector<contacts::Contact> candidates = search(name);
  // The handle is a fallback, never merged with the name's results; platform and context play no
  // part in the search and only reach the program.
  if (candidates.empty() && handle && !handle->empty()) candidates = search(*handle);

  const bool ai_available = intelligence::is_available();
  std::optional<intelligence::MatchPersonOutput> pick;
  if (ai_available && !candidates.empty()) {
    auto answer =
        intelligence::match_person(match_input(candidates, name, platform, handle, context));
    // The id comes from another program, so it is checked before it serves as an index: with 3
    // candidates only 0, 1 and 2 pass. Any other id, or a failed match, leaves `pick` empty.
    if (answer && answer->candidate_id >= 0 &&
        answer->candidate_id < static_cast<int64_t>(candidates.size()))
      pick = std::move(*answer);
  }

  Json suggestions = Json::array();
  if (pick) {
    const auto picked = static_cast<std::size_t>(pick->candidate_id);
    suggestions.push_back(suggestion(candidates[picked], pick->confidence, pick->reason, "ai"));
    // Erased only after its suggestion is built, so the contact is not listed twice and the others
    // keep their order.
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(picked));
  }
  for (const contacts::Contact& contact : candidates) {
    // The position counts the pick too. Without one the search results get 65, 53, 41, 29, 17 and
    // then 15; with one they start at 53.
    const auto position = static_cast<int64_t>(suggestions.size());
    const int64_t confidence =
        std::max(kFirstConfidence - kConfidenceStep * position, kLeastConfidence);
    suggestions.push_back(suggestion(contact, confidence, "name search match", "search"));
  }
  return Json{{"aiAvailable", ai_available}, {"suggestions", std::move(suggestions)}};
}

}  // namespace app
