/*
 * Adds a social profile row to one address book database and makes the row's unique id. The source
 * index is resolved against a fresh listing, the database is opened for writing, the owner record
 * is checked, and the new key is taken from the largest one in the table. A failure at any step
 * returns before the insert runs.
 */
#include "sources/addressbook_write.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "sources/addressbook.h"
#include "sources/addressbook_db.h"

namespace contacts {

using util::fail;
using util::Result;

namespace {
constexpr const char* kOwnerExists = "SELECT COUNT(*) > 0 FROM ZABCDRECORD WHERE Z_PK = ?1";
// An empty table has a NULL maximum, which becomes 0, so its first row gets key 1.
constexpr const char* kLargestId = "SELECT COALESCE(MAX(Z_PK), 0) FROM ZABCDSOCIALPROFILE";
// The placeholders are numbered in the order of the bind in add_social_profile: key, owner,
// service, user name, URL, unique id.
constexpr const char* kInsert =
    "INSERT INTO ZABCDSOCIALPROFILE (Z_PK, Z_ENT, Z_OPT, ZOWNER, ZORDERINGINDEX, ZSERVICENAME, "
    "ZUSERNAME, ZURLSTRING, ZUNIQUEID)\n"
    "         VALUES (?1, 29, 1, ?2, 0, ?3, ?4, ?5, ?6)";

// The one integer of a one-row query.
template <class... Values>
Result<std::int64_t> single_integer(const util::sqlite::Database& database, const char* sql,
                                    const Values&... values) {
  auto statement = database.prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(values...); !bound) return fail(bound.error());
  auto row =
      util::sqlite::first_row(*statement, [](util::sqlite::Statement& s) { return s.integer(0); });
  if (!row) return fail(row.error());
  // No value counts as 0, which the owner check takes as not found.
  return row->value_or(0);
}
}  // namespace

// The id depends on the time alone, so the same instant gives the same id.
std::string social_profile_unique_id(util::time::TimePoint at) {
  // Seconds × 10^9 + nanoseconds, wrapping in 64 bits, is the nanosecond count itself.
  auto state = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  std::array<std::uint8_t, 16> bytes{};
  for (std::uint8_t& byte : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Taken from bits 33 to 40, because the low bits of a generator that wraps at a power of two
    // repeat after short periods.
    byte = static_cast<std::uint8_t>(state >> 33);
  }
  // The high half of byte 6 becomes the version digit: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10: 0x12 turns into 0x92 and 0xFF into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string id;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id += fmt::format("{:02X}", bytes[i]);
  }
  return id;
}

Result<std::string> add_social_profile(const AddSocialProfileParams& params) {
  auto sources = addressbook_sources();
  // With no sources at all even index 0 ends here, so the error is about the index.
  if (params.source_index >= sources.size())
    return fail(fmt::format("Invalid source_index: {}", params.source_index));
  // Without SQLITE_OPEN_CREATE: a source whose database went away between the listing and this
  // opening fails instead of leaving an empty database in the user's address-book folder.
  auto database = db::open_source(sources[params.source_index],
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!database) return fail(database.error());

  auto owner = single_integer(*database, kOwnerExists, params.record_id);
  if (!owner) return fail(owner.error());
  if (*owner == 0) return fail(fmt::format("Contact {} not found", params.record_id));
  auto largest = single_integer(*database, kLargestId);
  if (!largest) return fail(largest.error());
  // The next key after the largest; a largest key at the integer limit leaves none.
  if (*largest == std::numeric_limits<int64_t>::max())
    return fail("Failed to insert social profile: no free social-profile key");

  // From here on errors carry the insert prefix, while those of the checks above are passed on
  // unchanged.
  auto insert = database->prepare(kInsert);
  if (!insert) return fail("Failed to insert social profile: " + insert.error());
  // The insert runs only when binding succeeded, and a failure of either is reported below. With a
  // largest key of 41 the new row gets 42.
  auto inserted = insert
                      ->bind(*largest + 1, params.record_id, params.service, params.username,
                             params.url, social_profile_unique_id(util::time::now()))
                      .and_then([&] { return insert->run(); });
  if (!inserted) return fail("Failed to insert social profile: " + inserted.error());
  return fmt::format("Added {} profile @{} to contact {}", params.service, params.username,
                     params.record_id);
}

}  // namespace contacts
