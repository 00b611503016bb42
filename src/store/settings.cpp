/*
 * Keeps settings as plain key and value text, and turns two of those texts into usable numbers.
 * Source labels are ordinary settings: set_source_label puts a prefix before the profile id, and
 * list_source_labels takes it off again through list_settings_prefixed. The two number functions
 * work on the optional text inside get_setting's result and report no error, falling back to a
 * default instead.
 */
#include "store/settings.h"

#include "store/statements.h"

namespace local_state {

using util::fail;
using util::Result;
using util::Status;

Result<std::optional<std::string>> get_setting(Connection& db, std::string_view key) {
  auto select = db.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!select) return fail("get_setting: " + select.error());
  if (auto bound = select->bind(key); !bound) return fail("get_setting: " + bound.error());
  // Two layers come back: the outer one tells a failed read from a good one, the inner one a
  // missing key from a stored value.
  auto row = util::sqlite::first_row(*select, [](auto& s) { return s.text(0); });
  if (!row) return fail("get_setting: " + row.error());
  return *row;
}

Status set_setting(Connection& db, std::string_view key, std::string_view value) {
  return sql::run(db,
                  "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  "set_setting: ", key, value);
}

Status delete_setting(Connection& db, std::string_view key) {
  return sql::run(db, "DELETE FROM settings WHERE key = ?1", "delete_setting: ", key);
}

Result<std::map<std::string, std::string>> list_settings_prefixed(Connection& db,
                                                                  std::string_view prefix) {
  // SQLite's LIKE ignores ASCII case by default and takes "_" as any one character, so the prefix
  // "source_label:" also matches a key such as "SOURCE-LABEL:x".
  auto select = db.prepare("SELECT key, value FROM settings WHERE key LIKE ?1");
  if (!select) return fail(select.error());
  if (auto bound = select->bind(std::string(prefix) + "%"); !bound) return fail(bound.error());
  std::map<std::string, std::string> found;
  for (bool first = true;; first = false) {
    auto more = select->step();
    if (!more) {
      if (first) return fail(more.error());
      break;  // the rows read so far are kept
    }
    if (!*more) break;
    auto key = select->text(0);
    auto value = select->text(1);
    if (!key || !value) continue;
    std::string_view rest = *key;
    // A key that matched only through LIKE's looser rules keeps its whole text.
    while (!prefix.empty() && rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    found[std::string(rest)] = std::move(*value);
  }
  return found;
}

namespace {
// A setting number: an optional "+" and one or more ASCII digits, within 64 bits.
std::optional<uint64_t> parse_setting_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit 5 still fits and gives UINT64_MAX, while a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
}  // namespace

uint64_t sync_interval_minutes_from(const std::optional<std::string>& value) {
  auto minutes = value ? parse_setting_number(*value) : std::nullopt;
  // Too small a number gives the default, not the minimum: "5" stays 5, but "4" becomes 60.
  return minutes && *minutes >= 5 ? *minutes : 60;
}

uint64_t notif_poll_seconds_from(const std::optional<std::string>& value) {
  auto seconds = value ? parse_setting_number(*value) : std::nullopt;
  if (!seconds) return 30;
  // Here a small number is raised to the minimum instead: "0" gives 3, not 30.
  return *seconds <= 3 ? 3 : *seconds;
}

Status set_source_label(Connection& db, std::string_view profile_id, std::string_view label) {
  return set_setting(db, std::string(kSourceLabelPrefix) + std::string(profile_id), label);
}

Result<util::Json> list_source_labels(Connection& db) {
  auto labels = list_settings_prefixed(db, kSourceLabelPrefix);
  if (!labels) return fail(labels.error());
  util::Json object = util::Json::object();
  for (auto& [profile, label] : *labels) object[profile] = label;
  return object;
}

}  // namespace local_state
