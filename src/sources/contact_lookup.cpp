#include "sources/contact_lookup.h"

#include "sources/addressbook_db.h"
#include "util/text.h"

namespace contacts {

using util::fail;
using util::Json;
using util::Result;
using util::sqlite::Statement;

namespace {

constexpr const char* kRecords =
    "SELECT Z_PK, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION\n"
    "                 FROM ZABCDRECORD\n"
    "                 WHERE ZFIRSTNAME IS NOT NULL OR ZORGANIZATION IS NOT NULL";
constexpr const char* kPhones =
    "SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER WHERE ZFULLNUMBER IS NOT NULL";
// An empty address is the address book's empty field, not an address.
constexpr const char* kEmails =
    "SELECT ZOWNER, ZADDRESS FROM ZABCDEMAILADDRESS WHERE ZADDRESS IS NOT NULL AND TRIM(ZADDRESS) "
    "!= ''";
constexpr const char* kSocials =
    "SELECT ZOWNER, ZSERVICENAME, ZUSERNAME\n"
    "                     FROM ZABCDSOCIALPROFILE\n"
    "                     WHERE ZUSERNAME IS NOT NULL AND ZUSERNAME != ''";

// A phone key shorter than this is "+" and at most two digits: too little to name anyone.
constexpr std::size_t kShortestPhoneKey = 4;

// The lookup's name of a record. It differs from contact_display for unusual records: a first
// name that is empty text wins over the organisation, and so does an empty last name.
std::string lookup_name(const std::optional<std::string>& first,
                        const std::optional<std::string>& last,
                        const std::optional<std::string>& organization) {
  if (first) return last && !last->empty() ? *first + " " + *last : *first;
  if (last) return *last;
  if (organization) return *organization;
  return "Unknown";
}

// The rows `table` holds, at least as many as a read of it gives; SQLite counts them from the
// table's pages without decoding a row.
Result<std::size_t> row_count(const util::sqlite::Database& database, std::string_view table) {
  std::size_t rows = 0;
  auto counted = db::for_each_row(database, "SELECT count(*) FROM " + std::string(table),
                                  [&](const Statement& row) {
                                    if (auto n = db::integer_cell(row, 0))
                                      rows = static_cast<std::size_t>(*n);
                                  });
  if (!counted) return fail(counted.error());
  return rows;
}

// Each map is sized for its table's rows before it fills. Grown entry by entry, a map moves its
// entries into a new bucket array at each step, and with the arrays it freed on the way the heap
// was given back and faulted in afresh on every build: over 10,000 contacts some 650 page faults
// a build against 50 once sized, and more time than reading the rows takes.
util::Status add_source(ContactLookup& lookup, const std::filesystem::path& path,
                        std::uint64_t index) {
  auto database = db::open_source(path, SQLITE_OPEN_READONLY);
  if (!database) return fail(database.error());
  auto size_for = [&](auto& map, std::string_view table) -> util::Status {
    auto rows = row_count(*database, table);
    if (!rows) return fail(rows.error());
    map.reserve(map.size() + *rows);
    return {};
  };

  std::unordered_map<std::int64_t, ResolvedContact> records;
  if (auto sized = size_for(records, "ZABCDRECORD"); !sized) return sized;
  auto read = db::for_each_row(*database, kRecords, [&](const Statement& row) {
    auto id = db::integer_cell(row, 0);
    auto first = db::optional_text_cell(row, 1);
    auto last = db::optional_text_cell(row, 2);
    auto organization = db::optional_text_cell(row, 3);
    if (!id || !first || !last || !organization) return;
    ++lookup.total_contacts;
    records.insert_or_assign(
        *id, ResolvedContact{lookup_name(*first, *last, *organization), *id, index});
  });
  if (!read) return read;

  auto owner_of = [&](const Statement& row) -> const ResolvedContact* {
    auto owner = db::integer_cell(row, 0);
    if (!owner) return nullptr;
    auto found = records.find(*owner);
    return found == records.end() ? nullptr : &found->second;
  };
  // The keys are made from the cells where they lie: a phone key keeps only the digits and a
  // leading "+", and lower-casing replaces ill-formed bytes as reading the cell would, so a bad
  // byte gives the same key either way.
  if (auto sized = size_for(lookup.by_phone, "ZABCDPHONENUMBER"); !sized) return sized;
  read = db::for_each_row(*database, kPhones, [&](const Statement& row) {
    auto number = row.text_view(1);
    if (const ResolvedContact* owner = owner_of(row); owner && number)
      lookup.by_phone.insert_or_assign(normalize_phone(*number), *owner);
  });
  if (!read) return read;
  if (auto sized = size_for(lookup.by_email, "ZABCDEMAILADDRESS"); !sized) return sized;
  read = db::for_each_row(*database, kEmails, [&](const Statement& row) {
    auto address = row.text_view(1);
    if (const ResolvedContact* owner = owner_of(row); owner && address)
      lookup.by_email.insert_or_assign(util::text::to_lower(*address), *owner);
  });
  if (!read) return read;
  return db::for_each_row(*database, kSocials, [&](const Statement& row) {
    auto service = db::text_cell(row, 1);
    auto username = db::text_cell(row, 2);
    if (const ResolvedContact* owner = owner_of(row); owner && service && username)
      lookup.by_social.insert_or_assign(
          util::text::to_lower(*service) + ":" + util::text::to_lower(*username), *owner);
  });
}

}  // namespace

Json to_json(const ResolvedContact& contact) {
  return Json{
      {"name", contact.name}, {"recordId", contact.recordId}, {"sourceIndex", contact.sourceIndex}};
}

Json to_json(const LookupMap& entries) {
  Json object = Json::object();
  for (const auto& [key, contact] : entries) object[key] = to_json(contact);
  return object;
}

Result<ContactLookup> build_contact_lookup() {
  auto sources = addressbook_sources();
  if (sources.empty()) return fail("No AddressBook databases found");
  ContactLookup lookup;
  for (std::uint64_t index = 0; index < sources.size(); ++index)
    if (auto added = add_source(lookup, sources[index], index); !added) return fail(added.error());
  return lookup;
}

std::string normalize_phone(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() == 8 &&
      (digits[0] == '2' || digits[0] == '3' || digits[0] == '4' || digits[0] == '9'))
    return "+47" + digits;
  if (!text.empty() && text.front() == '+') return "+" + digits;
  if (digits.size() == 10) return "+1" + digits;
  return "+" + digits;
}

std::optional<ResolvedContact> resolve_handle(const ContactLookup& lookup,
                                              std::string_view handle) {
  if (std::string key = normalize_phone(handle); key.size() >= kShortestPhoneKey) {
    if (auto found = lookup.by_phone.find(key); found != lookup.by_phone.end())
      return found->second;
  }
  if (handle.find('@') != std::string_view::npos) {
    if (auto found = lookup.by_email.find(util::text::to_lower(handle));
        found != lookup.by_email.end())
      return found->second;
  }
  return std::nullopt;
}

}  // namespace contacts
