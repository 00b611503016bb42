// Suggesting address-book contacts for a conversation participant: a name search, ranked, with
// the intelligence program's pick in front when the program is there.
#pragma once

#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace app {

// {"aiAvailable", "suggestions"}: up to 8 contacts found for the trimmed name (for the trimmed
// handle when the name finds none), each {"confidence", "emails", "name", "organization",
// "reason", "recordId", "source", "sourceIndex"}. Search candidates get 65 − 12 × their position,
// at least 15, "name search match" and "search"; the program's pick moves to the front with its
// confidence and reason and "ai". Search and program failures only give fewer suggestions.
util::Result<util::Json> suggest_person_matches(const std::string& name,
                                                const std::optional<std::string>& platform,
                                                const std::optional<std::string>& handle,
                                                const std::optional<std::string>& context);

}  // namespace app
