// The address book as a lookup from handles (phone numbers, e-mail addresses, service user names)
// to the contact behind them, and the name search over contacts. Built afresh from the
// address-book databases on every use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sources/addressbook.h"
#include "util/json.h"
#include "util/result.h"

namespace contacts {

// What a lookup entry points to: the lookup's display name and the contact's identity.
struct ResolvedContact {
  std::string name;
  std::int64_t recordId = 0;
  std::uint64_t sourceIndex = 0;
  bool operator==(const ResolvedContact&) const = default;
};

// {"name", "recordId", "sourceIndex"}.
util::Json to_json(const ResolvedContact& contact);

// Entries by key, in no order.
using LookupMap = std::unordered_map<std::string, ResolvedContact>;

// Keys are unique; of two identifiers with one key the later (later source, later row) wins.
struct ContactLookup {
  LookupMap by_phone;                // normalize_phone of the number
  LookupMap by_email;                // the address, lower-cased
  LookupMap by_social;               // "service:username", lower-cased
  std::uint64_t total_contacts = 0;  // records read, over all sources
};

// A map of the lookup as a JSON object from key to entry (keys in byte order).
util::Json to_json(const LookupMap& entries);

// Reads every address-book source: records with a first name or an organisation, and their
// phone numbers, e-mail addresses and social profiles. Errors: "No AddressBook databases found",
// "Failed to open {path}: {cause}", or the database's text when a statement cannot be prepared.
util::Result<ContactLookup> build_contact_lookup();

// The address book's phone key: "+" and the ASCII digits, with "+47" in front of 8 digits that
// start with 2, 3, 4 or 9 (even after a "+"), else "+" alone in front when the text starts with
// "+", else "+1" in front of 10 digits. A text without digits gives "+".
std::string normalize_phone(std::string_view text);

// The contact a handle names: by its phone key when that key is longer than 3 characters (so a
// handle with fewer than three digits, most e-mail addresses among them, never matches by phone),
// then, for a handle with an "@", by its lower-cased address. Social keys are not consulted.
std::optional<ResolvedContact> resolve_handle(const ContactLookup& lookup, std::string_view handle);

// How well `name` answers `query`, from 0 to 1: equal 1.0, a prefix 0.85, inside 0.7, else
// 0.3 + 0.3 × the share of the query's words found in the name; a blank query or no word found 0.
double name_score(std::string_view name, std::string_view query);

// At most `limit` contacts: for a query that is not blank, those whose display name scores above
// 0, best first (equal scores in listing order); for a blank query, all in display order.
// Errors: list_all_contacts's.
util::Result<std::vector<Contact>> search_contacts(std::string_view query, std::uint64_t limit);

}  // namespace contacts
