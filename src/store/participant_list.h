// Handle ids of a stored participant list, read straight from its JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_state {

// The handle id of every element of the JSON array `participants_json` that yields one, in
// order, by the same rule as participant_handle_id. Nothing when the text is not JSON or not an
// array. Reads the members it needs without building the whole document, since every opening
// reads every conversation's list.
std::optional<std::vector<std::string>> participant_list_handle_ids(
    std::string_view platform, std::string_view participants_json);

}  // namespace local_state
