// Linking conversation participants to address-book contacts: by hand, one participant at a time
// (optionally writing the handle back into the contact), and by seeding every stored handle from
// the whole address book.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/state.h"
#include "sources/contact_lookup.h"
#include "store/people.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

// The contact a stored handle belongs to, first hit winning: its platform user id (by
// lower-cased address when it holds an "@", then by phone key), its e-mail address
// (lower-cased), its phone number, then its user name (leading "@"s removed, lower-cased) under
// the platform's services ("twitter", then "x", for the platform "x"). A phone key is used only
// when longer than 3 characters.
std::optional<contacts::ResolvedContact> match_handle_to_contact(
    const contacts::ContactLookup& lookup, const local_state::HandleRow& handle);

// Links the participant's person to the contact and answers "Linked {label} → {contact}", the
// label being the participant's name when given, else its id. With write-back the handle is then
// added to the contact as a social profile of the platform; its outcome is appended
// (" · added handle to Contacts" or " · write-back skipped: {}") and never fails the command.
// Errors: the address book's, "Contact not found", "Lock error: {}", the store's link errors.
util::Result<std::string> link_contact(AppState& state, const std::string& platform,
                                       const std::string& participant_id,
                                       const std::optional<std::string>& participant_name,
                                       const std::optional<std::string>& participant_username,
                                       int64_t record_id, int64_t source_index,
                                       std::optional<bool> write_back);

// Seeds people from the address book: {"applied", "orphansRemoved", "peopleNow"}. The address
// book is read before the store lock is taken; the lock is held from reading the handles to the
// final count.
util::Result<util::OrderedJson> apply_contact_seed(AppState& state);

// What seeding would do; the store lock is held only while the handles are read.
util::Result<util::Json> preview_contact_seed(AppState& state);

}  // namespace app
