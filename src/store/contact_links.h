// Linking people to address-book contacts: one participant linked by hand, and seeding, which
// moves every stored handle that matches a contact onto one person standing for that contact.
// The store never reads the address book itself; seeding asks a ContactMatcher, which the
// application builds over the real address book and tests build in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/open.h"
#include "store/people.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// A contact as a person is linked to it: its name and identity, and the e-mail addresses and
// phone numbers it lists (as the address book stores them).
struct LinkedContact {
  std::string name;
  int64_t record_id = 0;
  int64_t source_index = 0;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
};

// Which contact, if any, a stored handle belongs to.
class ContactMatcher {
 public:
  virtual ~ContactMatcher() = default;
  virtual std::optional<LinkedContact> match(const HandleRow& handle) const = 0;
};

// Links the person of the handle platform ":" participant id (made, with the handle, when the
// store does not know the handle) to the contact: its name and link are overwritten, and the
// contact's e-mail and phone keys are added where no person has them yet. Answers the person id.
// Errors: "handle lookup: {}", "create person: {}", "create handle: {}", "link person: {}".
util::Result<std::string> link_handle_to_contact(Connection& db, std::string_view platform,
                                                 std::string_view participant_id,
                                                 const LinkedContact& contact);

namespace commands {

// Every stored handle that `matcher` matches moves to its contact person; then the people left
// without handles are removed. {"applied", "orphansRemoved", "peopleNow"}. The first failing
// re-pointing ends the run with its error, keeping the handles moved before it.
util::Result<util::OrderedJson> apply_contact_seed(Connection& db, const ContactMatcher& matcher);

// What seeding would do with these handles, writing nothing: {"contactsLoaded",
// "distinctPeople", "matchedHandles", "pendingHandles", "samples" (the first 15 matches),
// "totalHandles"}. "pendingHandles" counts the matches that a run would still re-point or name:
// not those already on their contact's person under the contact's name and link.
util::Json preview_contact_seed(const std::vector<HandleRow>& handles,
                                const ContactMatcher& matcher, uint64_t contacts_loaded);

}  // namespace commands

}  // namespace local_state
