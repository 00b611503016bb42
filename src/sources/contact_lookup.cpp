#include "sources/contact_lookup.h"

// Placeholder until the address-book reader lands: no lookup can be built, so callers keep the
// names they have.
namespace contacts {

util::Result<ContactLookup> build_contact_lookup() { return util::fail("No AddressBook databases found"); }

std::optional<ResolvedContact> resolve_handle(const ContactLookup&, std::string_view) { return std::nullopt; }

}  // namespace contacts
