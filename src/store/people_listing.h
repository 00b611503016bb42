// The person listing in two steps, so a large store is ranked once and summarised only where
// needed: the ranking of every person (three plain reads joined in memory), then the summaries
// of chosen people (one statement bounded by their number).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/open.h"
#include "store/person_summary.h"
#include "util/result.h"

namespace local_state {

// The ids of the people list_people lists for this limit and filter, in its order.
// Errors: "prepare: {}", "query: {}", "collect: {}".
util::Result<std::vector<std::string>> listed_person_ids(Connection& db, int64_t limit,
                                                         std::string_view filter);

// The summaries of the people `ids`, in that order; an id that names no person is left out.
// Errors as listed_person_ids.
util::Result<std::vector<PersonSummary>> person_summaries(Connection& db,
                                                          const std::vector<std::string>& ids);

}  // namespace local_state
