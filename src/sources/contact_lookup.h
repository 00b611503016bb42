// The address book as a lookup from handles (phone numbers, e-mail addresses, service user names)
// to the contact behind them. Built afresh from the address-book databases on every use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace contacts {

// What a lookup entry points to: the lookup's display name and the contact's identity.
struct ResolvedContact {
  std::string name;
  std::int64_t recordId = 0;
  std::uint64_t sourceIndex = 0;
  bool operator==(const ResolvedContact&) const = default;
};

struct ContactLookup {
  std::map<std::string, ResolvedContact> by_phone;
  std::map<std::string, ResolvedContact> by_email;
  std::map<std::string, ResolvedContact> by_social;
  std::uint64_t total_contacts = 0;
};

// Reads every address-book source; fails when there is none or one cannot be read.
util::Result<ContactLookup> build_contact_lookup();

// The contact a handle names, by its phone key first, then (with an "@") its lower-cased address.
std::optional<ResolvedContact> resolve_handle(const ContactLookup& lookup, std::string_view handle);

}  // namespace contacts
