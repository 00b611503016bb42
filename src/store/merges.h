// Proposing person merges: the same-name finder proposes pairs of people, and the sync turns new
// pairs into "merge_person" suggestions in the suggestions queue, where accepting one runs the
// merge (store/person_merge.h); the merge commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// (earlier person id, later person id) in the order the people were read.
struct MergePair {
  std::string earlier;
  std::string later;
};

// The words (first, last) of a display name, both lower-case, counting only words with an
// alphabetic character; nothing when there is none. A one-word name gives (word, word).
std::optional<std::pair<std::string, std::string>> merge_key(std::string_view display_name);

// The two ids in byte order joined by "|": a merge suggestion's subject whatever the pair's order.
std::string pair_key(const MergePair& pair);

// Pairs of named people whose merge keys are equal, in reading order, at most `limit`.
// Errors: "prepare merge suggest: {}", "merge suggest: {}".
util::Result<std::vector<MergePair>> suggest_person_merges(Connection& db, size_t limit);

// Adds a pending "merge_person" suggestion for each pair not yet proposed, rejected or suppressed,
// merging the unlinked person into the contact-linked one; answers how many were added.
// Errors: suggest_person_merges's, list_people's, "merge suggest exists: {}", add_suggestion's.
util::Result<size_t> sync_person_merge_suggestions(Connection& db, size_t limit);

// The functions behind the merge commands; the caller holds the store's lock.
namespace commands {

// Null.
util::Result<util::OrderedJson> merge_people(Connection& db, std::string_view from_id,
                                             std::string_view into_id);
// {"suggestions": [{"a", "b"}...]}: the pairs whose two people are both listed.
util::Result<util::OrderedJson> suggest_person_merges(Connection& db);
// {"suggestions": [{"a", "b", "id", "rationale"}...]}: the refreshed pending proposals.
util::Result<util::OrderedJson> list_merge_suggestions(Connection& db);

}  // namespace commands

}  // namespace local_state
