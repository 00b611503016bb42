// Writing a handle back into the address book as a social profile of a contact: the one place
// where this program writes into a database it does not own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"
#include "util/time.h"

namespace contacts {

struct AddSocialProfileParams {
  std::string service;
  std::string username;
  std::optional<std::string> url;
  std::int64_t record_id = 0;
  std::uint64_t source_index = 0;
};

// Adds one row to the source's ZABCDSOCIALPROFILE, owned by the record, with a new unique id made
// at util::time::now(). Nothing checks for an identical profile, so a repeated request adds a
// second row. Answers "Added {service} profile @{username} to contact {record id}".
// Errors: "Invalid source_index: {}", "Failed to open {path}: {cause}", "Contact {} not found",
// "Failed to insert social profile: {}", or the database's text for the checks before the insert.
util::Result<std::string> add_social_profile(const AddSocialProfileParams& params);

// A profile's unique id for the time `at`: 16 bytes of a 64-bit linear congruential generator
// seeded with the nanoseconds since 1970, marked as a version-4 UUID, in upper-case hexadecimal
// in the 8-4-4-4-12 layout.
std::string social_profile_unique_id(util::time::TimePoint at);

}  // namespace contacts
