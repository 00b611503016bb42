/*
 * Matches stored handles to address-book contacts and records the matches in the store. Linking by
 * hand fetches one contact, writes the link under the store lock and then, if asked, adds the
 * handle to the address book. Seeding and its preview build a lookup, wrap it in a matcher and
 * pass that to the store's seeding commands, which ask it about handles through `match`.
 * Address-book calls stay outside the store lock throughout, so a slow address book does not hold
 * up the store's other users.
 */
#include "app/contact_linking.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "app/with_store.h"
#include "sources/addressbook_write.h"
#include "store/contact_links.h"
#include "util/text.h"

namespace app {

using util::fail;
using util::Result;

namespace {

// A phone key this short is "+" and at most two digits: too little to name anyone.
constexpr std::size_t kShortestPhoneKey = 4;

// The pointer leads into the map itself, so it is good only while the lookup lives and keeps that
// entry. A miss is nullptr, which lets callers chain attempts.
const contacts::ResolvedContact* find(const contacts::LookupMap& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// The length test runs on the normalized key, not on the text as stored: "+12" has 3 characters
// and is refused, "+123" has 4 and is looked up.
const contacts::ResolvedContact* by_phone(const contacts::ContactLookup& lookup,
                                          std::string_view text) {
  if (lookup.by_phone.empty()) return nullptr;
  std::string key = contacts::normalize_phone(text);
  return key.size() >= kShortestPhoneKey ? find(lookup.by_phone, key) : nullptr;
}

// Seeding's view of the address book: the lookup for matching, and every listed contact for the
// identifiers the contact person receives.
class AddressBookMatcher : public local_state::ContactMatcher {
 public:
  AddressBookMatcher(contacts::ContactLookup lookup, std::vector<contacts::Contact> listed)
      : lookup_(std::move(lookup)) {
    // A later duplicate replaces an earlier one.
    for (contacts::Contact& contact : listed) {
      // The key is copied out first because the next line moves the contact away. It pairs source
      // and record id, so equal record ids from two sources stay separate entries.
      auto key = std::pair(contact.sourceIndex, contact.recordId);
      contacts_.insert_or_assign(key, std::move(contact));
    }
  }

  std::optional<local_state::LinkedContact> match(
      const local_state::HandleRow& handle) const override {
    auto resolved = match_handle_to_contact(lookup_, handle);
    if (!resolved) return std::nullopt;
    local_state::LinkedContact linked{
        resolved->name, resolved->recordId, static_cast<int64_t>(resolved->sourceIndex), {}, {}};
    // The lookup entry supplies the name and ids, the listing the addresses and numbers. A contact
    // absent from the listing still matches, with both lists left empty; the preview, which passes
    // no listing, relies on this.
    if (auto found = contacts_.find({resolved->sourceIndex, resolved->recordId});
        found != contacts_.end()) {
      linked.emails = found->second.emails;
      linked.phones = found->second.phones;
    }
    return linked;
  }

  uint64_t contacts_loaded() const { return lookup_.total_contacts; }

 private:
  contacts::ContactLookup lookup_;
  std::map<std::pair<uint64_t, int64_t>, contacts::Contact> contacts_;
};

}  // namespace

std::optional<contacts::ResolvedContact> match_handle_to_contact(
    const contacts::ContactLookup& lookup, const local_state::HandleRow& handle) {
  // Works on pointers so that each attempt can return at once, and the contact is copied a single
  // time, after the search. An id with "@" that misses by address still goes on to the phone
  // attempt, and a miss there falls through to the handle's other fields.
  auto hit = [&]() -> const contacts::ResolvedContact* {
    if (const auto& id = handle.platform_user_id) {
      if (id->find('@') != std::string::npos)
        if (auto found = find(lookup.by_email, util::text::to_lower(*id))) return found;
      if (auto found = by_phone(lookup, *id)) return found;
    }
    if (handle.email)
      if (auto found = find(lookup.by_email, util::text::to_lower(*handle.email))) return found;
    if (handle.phone)
      if (auto found = by_phone(lookup, *handle.phone)) return found;
    if (handle.username) {
      std::string_view name = *handle.username;
      // When the name is empty or all "@", the search gives npos, and the minimum cuts that down
      // to the name's length, since removing more than the view holds is undefined. "@@Ann"
      // becomes "Ann", and "@@" becomes empty.
      name.remove_prefix(std::min(name.find_first_not_of('@'), name.size()));
      const std::string user = util::text::to_lower(name);
      // The platform "x" keeps its profiles under its former service name as well.
      const std::vector<std::string> services = handle.platform == "x"
                                                    ? std::vector<std::string>{"twitter", "x"}
                                                    : std::vector<std::string>{handle.platform};
      // Keys have the form service:user. For platform "x" and user name "@Ann", "twitter:ann" is
      // tried first and "x:ann" only if that misses.
      for (const std::string& service : services)
        if (auto found = find(lookup.by_social, service + ":" + user)) return found;
    }
    return nullptr;
  }();
  if (!hit) return std::nullopt;
  return *hit;
}

Result<std::string> link_contact(AppState& state, const std::string& platform,
                                 const std::string& participant_id,
                                 const std::optional<std::string>& participant_name,
                                 const std::optional<std::string>& participant_username,
                                 int64_t record_id, int64_t source_index,
                                 std::optional<bool> write_back) {
  // A negative index names no source (it becomes the largest unsigned number), but the listing
  // still runs, so its errors are answered as they are.
  const auto index = static_cast<uint64_t>(source_index);
  auto found = contacts::get_contact(record_id, index);
  // Two different failures: the outer result carries an address-book error, while an empty inner
  // value means the read worked but no such record exists.
  if (!found) return fail(found.error());
  if (!*found) return fail("Contact not found");
  const contacts::Contact& contact = **found;
  const std::string name = contacts::contact_display(contact);

  auto linked = with_store(state, [&](local_state::Connection& db) {
    return local_state::link_handle_to_contact(
        db, platform, participant_id,
        local_state::LinkedContact{name, record_id, source_index, contact.emails, contact.phones});
  });
  // Returning here keeps the address book untouched when the store refused the link.
  if (!linked) return fail(linked.error());

  std::string answer =
      fmt::format("Linked {} → {}", participant_name.value_or(participant_id), name);
  // An unset flag means no write-back. An empty user name counts as missing, so the participant id
  // is written in its place.
  if (write_back.value_or(false)) {
    // Runs without the store lock: the address book may keep us waiting.
    const std::string& username = participant_username && !participant_username->empty()
                                      ? *participant_username
                                      : participant_id;
    auto written =
        contacts::add_social_profile({platform, username, std::nullopt, record_id, index});
    // The link is already stored by now, so a failed write-back becomes part of the answer instead
    // of an error.
    answer += written ? " · added handle to Contacts" : " · write-back skipped: " + written.error();
  }
  return answer;
}

// The lookup and the listing are two separate reads, and either failing ends the command before
// the store is touched.
Result<util::OrderedJson> apply_contact_seed(AppState& state) {
  auto lookup = contacts::build_contact_lookup();
  if (!lookup) return fail(lookup.error());
  auto listed = contacts::list_all_contacts();
  if (!listed) return fail(listed.error());
  const AddressBookMatcher matcher(std::move(*lookup), std::move(*listed));
  // The matcher is captured by reference and only reads what it holds in memory, so no
  // address-book call happens under the lock.
  return with_store(state, [&](local_state::Connection& db) {
    return local_state::commands::apply_contact_seed(db, matcher);
  });
}

Result<util::Json> preview_contact_seed(AppState& state) {
  auto lookup = contacts::build_contact_lookup();
  if (!lookup) return fail(lookup.error());
  auto handles = with_store(
      state, [](local_state::Connection& db) { return local_state::list_all_handles(db); });
  if (!handles) return fail(handles.error());
  // No listing is read, because the preview is given only the lookup's matches and its contact
  // count.
  const AddressBookMatcher matcher(std::move(*lookup), {});
  return local_state::commands::preview_contact_seed(*handles, matcher, matcher.contacts_loaded());
}

}  // namespace app
