// The address book's commands: whether it can be read and is switched on, the name search, the
// lookup report and adding a social profile to a contact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/state.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

// {"available", "contactsLoaded", "enabled"}: the setting "contacts_enabled" read under the store
// lock (only exactly "true" is on; a failed read is off), then the lookup built without any lock
// (a failed build is 0 contacts, not available). Error: "Lock error: {}".
util::Result<util::Json> contacts_status(AppState& state);
// Writes "contacts_enabled" = "true", releases the lock, then answers contacts_status.
util::Result<util::Json> enable_contacts(AppState& state);
// Writes "contacts_enabled" = "false".
util::Status disable_contacts(AppState& state);

// The search's contacts (20 when no limit is given) as an array of contact objects.
util::Result<util::Json> search_contacts(const std::string& query, std::optional<uint64_t> limit);

// {"byEmail", "byPhone", "bySocial", "emailEntries", "phoneEntries", "socialEntries",
// "totalContacts"}, or the build's error.
util::Result<util::Json> resolve_contacts();

// The write-back's confirmation or error, unchanged.
util::Result<std::string> add_social_profile(int64_t record_id, uint64_t source_index,
                                             const std::string& service,
                                             const std::string& username,
                                             const std::optional<std::string>& url);

}  // namespace app
