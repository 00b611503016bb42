/*
 * Answers the interface's address-book commands by joining two sources: one on/off setting in the
 * store and the contacts read from the address book. Only the setting needs the store lock, and no
 * address-book call is made while it is held. Searches, reports and profile writes do not consult
 * the setting, so switching contacts off does not block them here.
 */
#include "app/contacts_commands.h"

#include "app/with_store.h"
#include "sources/addressbook_write.h"
#include "sources/contact_lookup.h"
#include "store/settings.h"

namespace app {

using util::fail;
using util::Json;
using util::Result;

namespace {
constexpr const char* kEnabledKey = "contacts_enabled";
constexpr uint64_t kDefaultSearchLimit = 20;

util::Status write_enabled(AppState& state, const char* value) {
  return with_store(state, [&](local_state::Connection& db) {
    return local_state::set_setting(db, kEnabledKey, value);
  });
}
}  // namespace

Result<Json> contacts_status(AppState& state) {
  // A failed read and a missing setting both become false inside the lambda, so the error checked
  // below can only come from `with_store` itself.
  auto enabled = with_store(state, [](local_state::Connection& db) -> Result<bool> {
    auto value = local_state::get_setting(db, kEnabledKey);
    return value && *value && **value == "true";
  });
  if (!enabled) return fail(enabled.error());
  // The address book is read without the lock, so the store's other users never wait on it.
  auto lookup = contacts::build_contact_lookup();
  // A failed build and an empty address book look the same to the caller: 0 contacts and not
  // available. "enabled" is reported independently, so it can be true while "available" is false.
  const uint64_t loaded = lookup ? lookup->total_contacts : 0;
  return Json{{"available", loaded > 0}, {"contactsLoaded", loaded}, {"enabled", *enabled}};
}

Result<Json> enable_contacts(AppState& state) {
  // The lock is released before the status takes it again.
  if (auto written = write_enabled(state, "true"); !written) return fail(written.error());
  return contacts_status(state);
}

util::Status disable_contacts(AppState& state) {
  return write_enabled(state, "false");
}

Result<Json> search_contacts(const std::string& query, std::optional<uint64_t> limit) {
  // The default replaces only a missing limit; an explicit 0 is passed on as 0.
  auto found = contacts::search_contacts(query, limit.value_or(kDefaultSearchLimit));
  if (!found) return fail(found.error());
  Json list = Json::array();
  for (const contacts::Contact& contact : *found) list.push_back(contacts::to_json(contact));
  return list;
}

Result<Json> resolve_contacts() {
  auto lookup = contacts::build_contact_lookup();
  if (!lookup) return fail(lookup.error());
  // The entry counts are numbers of keys in each map, so they need not add up to the contact
  // total.
  return Json{{"totalContacts", lookup->total_contacts},
              {"phoneEntries", lookup->by_phone.size()},
              {"emailEntries", lookup->by_email.size()},
              {"socialEntries", lookup->by_social.size()},
              {"byPhone", contacts::to_json(lookup->by_phone)},
              {"byEmail", contacts::to_json(lookup->by_email)},
              {"bySocial", contacts::to_json(lookup->by_social)}};
}

Result<std::string> add_social_profile(int64_t record_id, uint64_t source_index,
                                       const std::string& service, const std::string& username,
                                       const std::optional<std::string>& url) {
  return contacts::add_social_profile({service, username, url, record_id, source_index});
}

}  // namespace app
