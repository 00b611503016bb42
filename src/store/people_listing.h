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

// Which people a listing takes: those `filter` keeps (kAllPeople, or the primary listing) whose
// display name contains `search` when case is ignored (an empty search keeps everyone), ranked
// as list_people ranks them; and of those, at most `limit` after the first `offset` (each
// negative counts as 0).
struct PeopleQuery {
  std::string_view filter;
  std::string_view search;
  int64_t offset = 0;
  int64_t limit = 0;
};

struct ListedPeople {
  std::vector<std::string> ids;  // in the listing's order
  int64_t matched = 0;           // how many the filter and search keep, before offset and limit
};

// Errors: "prepare: {}", "query: {}", "collect: {}".
util::Result<ListedPeople> listed_people(Connection& db, const PeopleQuery& query);

// The ids of the people list_people lists for this limit and filter, in its order.
// Errors as listed_people.
util::Result<std::vector<std::string>> listed_person_ids(Connection& db, int64_t limit,
                                                         std::string_view filter);

// The summaries of the people `ids`, in that order; an id that names no person is left out.
// Errors as listed_person_ids.
util::Result<std::vector<PersonSummary>> person_summaries(Connection& db,
                                                          const std::vector<std::string>& ids);

}  // namespace local_state
