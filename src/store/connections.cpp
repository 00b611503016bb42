/*
 * Reads and writes the tables connections and connection_sources, and turns their rows into JSON.
 * The functions in `commands` take loosely typed input, normalise or parse it, call the function
 * of the same name in local_state and wrap the outcome as JSON. A row starts as "pending" when it
 * is merely declared through add_connection, or as "active" when ensure_local_connection makes it.
 * No statement here deletes a row: leaving a connection only marks it "disconnected", so later
 * lookups still find it. Functions that run several statements open no transaction themselves, so
 * a caller that needs them to succeed or fail together must hold one.
 */
#include "store/connections.h"

#include "store/record_json.h"
#include "store/statements.h"
#include "util/text.h"

namespace local_state {

using sql::run;
using util::fail;
using util::Result;
using util::Status;
using util::sqlite::Statement;

namespace {

// The order is a contract with read_record, which reads by position: a column added, dropped or
// moved here needs the same change there and in the member order of ConnectionRecord.
constexpr const char* kRecordColumns =
    "id, platform, external_id, workspace_hint, label, category, status, method, handle, "
    "display_name, profile_url, enabled, created_at, updated_at";

// Braced initialisers are evaluated from left to right, which is what lets consecutive reads, none
// of them naming a column, line up with kRecordColumns. Turning this into an ordinary function
// call would lose that guaranteed order.
Result<ConnectionRecord> read_record(const Statement& row) {
  RowReader read(row);
  ConnectionRecord record{read.text(),          read.text(),          read.optional_text(),
                          read.optional_text(), read.optional_text(), read.optional_text(),
                          read.text(),          read.text(),          read.optional_text(),
                          read.optional_text(), read.optional_text(), read.flag(),
                          read.optional_text(), read.optional_text()};
  return read.finish(std::move(record));
}

// Expects the four columns in the order the sources query of list_connections selects them:
// profile, account, primary flag, last fetch.
Result<ConnectionSource> read_source(const Statement& row) {
  RowReader read(row);
  ConnectionSource source{read.optional_text(), read.optional_text(), read.flag(),
                          read.optional_text()};
  return read.finish(std::move(source));
}

// Runs a single-row question; a failing question is a negative answer.
template <class... Values>
bool exists(Connection& db, const char* sql, const Values&... values) {
  // Because an error reads as "no such row", the ensure_declared functions go on to insert when
  // their question fails; a lasting database error then comes to light through that insert.
  auto select = db.prepare(sql);
  if (!select) return false;
  // The step gives true when there is a row, so the query needs only to select something, and its
  // value is never read.
  auto row = select->bind(values...).and_then([&] { return select->step(); });
  return row && *row;
}

const char* json_type_name(const util::Json& value) {
  return value.type_name();
}

// One field of an update: null or absent leaves it unset, a value of another type is an error.
template <class T>
Status read_update_field(const util::Json& value, const char* key, std::optional<T>& out) {
  // Null means "leave alone", so an update can't set a column back to NULL. An empty string is a
  // value like any other and is stored.
  if (value.is_null()) return {};
  // The type of the target picks the check at compile time: bool wants a JSON boolean, and every
  // other T is treated as a string. A field of a third type needs its own branch.
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean())
      return fail(std::string("invalid type: ") + json_type_name(value) + " for field \"" + key +
                  "\", expected a boolean");
    out = value.get<bool>();
  } else {
    if (!value.is_string())
      return fail(std::string("invalid type: ") + json_type_name(value) + " for field \"" + key +
                  "\", expected a string");
    out = value.get<std::string>();
  }
  return {};
}

}  // namespace

util::Json to_json(const ConnectionRecord& record) {
  util::Json object = util::Json::object();
  object["id"] = record.id;
  object["platform"] = record.platform;
  object["externalId"] = nullable(record.external_id);
  object["workspaceHint"] = nullable(record.workspace_hint);
  object["label"] = nullable(record.label);
  object["category"] = nullable(record.category);
  object["status"] = record.status;
  object["method"] = record.method;
  object["handle"] = nullable(record.handle);
  object["displayName"] = nullable(record.display_name);
  object["profileUrl"] = nullable(record.profile_url);
  object["enabled"] = record.enabled;
  object["createdAt"] = nullable(record.created_at);
  object["updatedAt"] = nullable(record.updated_at);
  return object;
}

util::Json to_json(const ConnectionSource& source) {
  util::Json object = util::Json::object();
  object["chromeProfileId"] = nullable(source.chrome_profile_id);
  object["accountId"] = nullable(source.account_id);
  object["isPrimary"] = source.is_primary;
  object["lastFetched"] = nullable(source.last_fetched);
  return object;
}

// The connection's own members stay at the top level, and the count and the sources are added
// beside them instead of nesting the connection in an object of its own.
util::Json to_json(const ConnectionView& view) {
  util::Json object = to_json(view.connection);
  object["conversationCount"] = view.conversation_count;
  util::Json sources = util::Json::array();
  for (const ConnectionSource& source : view.sources) sources.push_back(to_json(source));
  object["sources"] = std::move(sources);
  return object;
}

namespace {
// Reads an update from an object (null or missing members absent, other keys ignored) or from an
// array of exactly four values in field order. The error is the reader's message alone.
Result<ConnectionUpdate> read_connection_update(const util::Json& value) {
  // The four fields in declared order: from an object by key, or from an array by position.
  const util::Json absent;
  // Each slot starts at the null value, so a key that is missing from the object later reads just
  // like an explicit null. The pointers borrow from `value` and are used only within this call.
  const util::Json* fields[4] = {&absent, &absent, &absent, &absent};
  if (value.is_object()) {
    // These keys stand in the order of the array form, and the reads below use the same indexes.
    // For example, ["Work", null, false, null] and {"label": "Work", "enabled": false} give the
    // same update.
    const char* keys[4] = {"label", "category", "enabled", "status"};
    for (size_t i = 0; i < 4; ++i) {
      auto it = value.find(keys[i]);
      if (it != value.end()) fields[i] = &*it;
    }
  } else if (value.is_array()) {
    // A short array is refused rather than padded with nulls: ["Work"] gives "invalid length 1,
    // expected a sequence of 4 fields".
    if (value.size() != 4)
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected a sequence of 4 fields");
    for (size_t i = 0; i < 4; ++i) fields[i] = &value[i];
  } else {
    return fail(std::string("invalid type: ") + json_type_name(value) +
                ", expected an update object");
  }
  ConnectionUpdate update;
  // The chain stops at the first field of a wrong type, so the error names the earliest one in
  // field order even when several are wrong.
  Status read =
      read_update_field(*fields[0], "label", update.label)
          .and_then([&] { return read_update_field(*fields[1], "category", update.category); })
          .and_then([&] { return read_update_field(*fields[2], "enabled", update.enabled); })
          .and_then([&] { return read_update_field(*fields[3], "status", update.status); });
  if (!read) return fail(read.error());
  return update;
}

// "conn_" and 16 lower-case hex digits. Error: "Failed to gen connection id: {}".
Result<std::string> new_connection_id(Connection& db) {
  // SQLite supplies the randomness: 8 random bytes become 16 hex digits. Nothing checks here
  // whether the id is already taken.
  auto select = db.prepare("SELECT lower(hex(randomblob(8)))");
  if (!select) return fail("Failed to gen connection id: " + select.error());
  auto hex = sql::first_text(*select);
  if (!hex) return fail("Failed to gen connection id: " + hex.error());
  // The outer result tells whether the query ran, the inner optional whether it gave a text; both
  // must be checked before the value is used.
  if (!*hex) return fail("Failed to gen connection id: Query returned no rows");
  return "conn_" + **hex;
}
}  // namespace

// An unknown id is an error here, not an empty result, so callers need no separate "not found"
// case.
Result<ConnectionRecord> load_connection(Connection& db, std::string_view id) {
  auto select =
      db.prepare(std::string("SELECT ") + kRecordColumns + " FROM connections WHERE id = ?1");
  if (!select) return fail("Failed to load connection: " + select.error());
  if (auto bound = select->bind(id); !bound)
    return fail("Failed to load connection: " + bound.error());
  auto record = util::sqlite::first_row(*select, read_record);
  if (!record) return fail("Failed to load connection: " + record.error());
  if (!*record) return fail("Failed to load connection: Query returned no rows");
  return std::move(**record);
}

// The new row is read back rather than built from the arguments, because the insert doesn't name
// columns such as enabled and created_at, whose values only the table knows.
Result<ConnectionRecord> add_connection(Connection& db, std::string_view platform,
                                        std::string_view method,
                                        const std::optional<std::string>& label,
                                        const std::optional<std::string>& category,
                                        const std::optional<std::string>& workspace_hint) {
  auto id = new_connection_id(db);
  if (!id) return fail(id.error());
  if (auto inserted =
          run(db,
              "INSERT INTO connections (id, platform, method, label, category, "
              "workspace_hint, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')",
              "Failed to add connection: ", *id, platform, method, label, category, workspace_hint);
      !inserted)
    return fail(inserted.error());
  return load_connection(db, *id);
}

// Disconnected and disabled connections are listed too, since the query has no filter. The records
// are all collected first, and then two prepared statements are bound again for each record, which
// saves preparing them once per row.
Result<std::vector<ConnectionView>> list_connections(Connection& db, WithCounts counts) {
  auto select = db.prepare(std::string("SELECT ") + kRecordColumns +
                           " FROM connections ORDER BY platform, created_at");
  if (!select) return fail("Failed to prepare connections query: " + select.error());
  if (auto bound = select->bind(); !bound)
    return fail("Failed to query connections: " + bound.error());
  auto records = util::sqlite::collect(*select, read_record);
  if (!records) return fail("Failed to collect connections: " + records.error());

  // Stays empty when no counts were asked for, and also when the statement can't be prepared.
  // Counts are optional in this way, while a failure to read the sources fails the whole list.
  std::optional<Statement> count;
  if (counts == WithCounts::yes)
    if (auto prepared = db.prepare("SELECT COUNT(*) FROM conversations WHERE connection_id = ?1"))
      count = std::move(*prepared);
  auto sources = db.prepare(
      "SELECT chrome_profile_id, account_id, is_primary, last_fetched FROM connection_sources "
      "WHERE connection_id = ?1");
  if (!sources) return fail("Failed to prepare sources query: " + sources.error());

  std::vector<ConnectionView> views;
  views.reserve(records->size());
  for (ConnectionRecord& record : *records) {
    ConnectionView view;
    if (count) {
      auto counted = count->bind(record.id).and_then([&] {
        return util::sqlite::first_row(*count, [](Statement& s) { return s.integer(0); });
      });
      // A count that fails leaves conversation_count at its initial value, so a reader can't tell
      // it from a connection that was not counted.
      if (counted && *counted) view.conversation_count = **counted;
    }
    if (auto bound = sources->bind(record.id); !bound)
      return fail("Failed to query sources: " + bound.error());
    auto rows = util::sqlite::collect(*sources, read_source);
    if (!rows) return fail("Failed to collect sources: " + rows.error());
    view.sources = std::move(*rows);
    // The record is moved only now because its id is bound in both queries above.
    view.connection = std::move(record);
    views.push_back(std::move(view));
  }
  return views;
}

// An update with no field set still renews updated_at, and an id that matches no row is not
// reported as an error. The status text is written as given, without a check against known
// statuses.
Status update_connection(Connection& db, std::string_view id, const ConnectionUpdate& update) {
  // The SET list holds only these fixed column names. Each column has its own parameter number
  // and the id the last one, so all five values are bound whatever the list holds.
  std::string sql = "UPDATE connections SET updated_at = datetime('now')";
  if (update.label) sql += ", label = ?1";
  if (update.category) sql += ", category = ?2";
  if (update.enabled) sql += ", enabled = ?3";
  if (update.status) sql += ", status = ?4";
  // With only label and status set, the statement reads "SET updated_at = datetime('now'), label =
  // ?1, status = ?4 WHERE id = ?5". SQLite sizes the parameter list by the highest number, so ?2
  // and ?3 can be bound although the text doesn't mention them.
  sql += " WHERE id = ?5";

  auto statement = db.prepare(sql);
  if (!statement) return fail("Failed to update connection: " + statement.error());
  // The flag is stored as the integer 1 or 0. When absent it stays unset, and the value bound for
  // it has no effect because the SET list leaves the column out.
  std::optional<int64_t> enabled;
  if (update.enabled) enabled = *update.enabled ? 1 : 0;
  auto done =
      statement->bind(update.label, update.category, enabled, update.status, id).and_then([&] {
        return statement->run();
      });
  if (!done) return fail("Failed to update connection: " + done.error());
  return {};
}

// Keeps the row, its sources and its conversations. The remaining row matters: ensure_declared
// sees it and doesn't declare the platform again, and ensure_local_connection can make it active
// again under the same id.
Status remove_connection(Connection& db, std::string_view id) {
  return run(db,
             "UPDATE connections SET status = 'disconnected', enabled = 0, "
             "updated_at = datetime('now') WHERE id = ?1",
             "Failed to remove connection: ", id);
}

// The old flag is cleared before the new one is set, so two sources are never primary at once
// through this function. The profile must already be a source of the connection, since only
// existing rows are updated and none is added.
Status set_primary_source(Connection& db, std::string_view connection_id,
                          std::string_view profile_id) {
  if (auto cleared =
          run(db, "UPDATE connection_sources SET is_primary = 0 WHERE connection_id = ?1",
              "Failed to clear primary: ", connection_id);
      !cleared)
    return cleared;
  return run(db,
             "UPDATE connection_sources SET is_primary = 1 "
             "WHERE connection_id = ?1 AND chrome_profile_id = ?2",
             "Failed to set primary: ", connection_id, profile_id);
}

// A row of any status counts, a disconnected one included, so a connection the user removed isn't
// brought back by a later declaration.
Status ensure_declared(Connection& db, std::string_view platform, std::string_view method,
                       std::string_view label) {
  if (exists(db, "SELECT 1 FROM connections WHERE platform = ?1 LIMIT 1", platform)) return {};
  auto added = add_connection(db, platform, method, std::string(label), std::nullopt, std::nullopt);
  if (!added) return fail(added.error());
  return {};
}

// Works per profile where ensure_declared works per platform. Suppose profile A already has a
// connected account and B reports the same platform: neither question finds a row, so a pending
// connection is added. When B reports again before it is bound to a source, the second question
// finds that pending row and nothing more is added.
Status ensure_declared_for_source(Connection& db, std::string_view platform,
                                  std::string_view method, std::string_view label,
                                  const std::optional<std::string>& profile_id) {
  // Disconnected connections are skipped here, so a profile whose only connection was removed can
  // get a new one. Without a profile id this question is left out and only the one about a waiting
  // row decides.
  if (profile_id &&
      exists(db,
             "SELECT 1 FROM connections c JOIN connection_sources s ON s.connection_id = c.id "
             "WHERE c.platform = ?1 AND c.status != 'disconnected' AND s.chrome_profile_id = ?2 "
             "LIMIT 1",
             platform, *profile_id))
    return {};
  // A pending connection without sources is still free for whichever profile connects first; one
  // is enough, so repeated calls don't pile up empty rows.
  if (exists(db,
             "SELECT 1 FROM connections c WHERE c.platform = ?1 AND c.status = 'pending' "
             "AND NOT EXISTS (SELECT 1 FROM connection_sources s WHERE s.connection_id = c.id) "
             "LIMIT 1",
             platform))
    return {};
  auto added = add_connection(db, platform, method, std::string(label), std::nullopt, std::nullopt);
  if (!added) return fail(added.error());
  return {};
}

// Finds the connection by platform and external id, or makes it, then records the local profile as
// its source and returns its id. It can be called at every sync: a second call with the same
// arguments refreshes the same two rows.
Result<std::string> ensure_local_connection(Connection& db, std::string_view platform,
                                            std::string_view external_id, std::string_view label,
                                            std::string_view display_name,
                                            std::string_view account_id) {
  auto lookup = db.prepare("SELECT id FROM connections WHERE platform = ?1 AND external_id = ?2");
  if (!lookup) return fail("local connection lookup: " + lookup.error());
  if (auto bound = lookup->bind(platform, external_id); !bound)
    return fail("local connection lookup: " + bound.error());
  auto found = sql::first_text(*lookup);
  if (!found) return fail("local connection lookup: " + found.error());

  std::string id;
  if (*found) {
    id = **found;
    // Only "disconnected" is turned into "active"; a status such as "pending" is kept. A display
    // name that is already there wins over the one passed in, and the label isn't touched. The
    // enabled flag, however, is set at each call, so a connection that was switched off is
    // switched on again.
    if (auto refreshed =
            run(db,
                "UPDATE connections SET "
                "status = CASE WHEN status = 'disconnected' THEN 'active' ELSE status END, "
                "display_name = CASE WHEN display_name IS NULL OR display_name = '' "
                "THEN ?2 ELSE display_name END, "
                "enabled = 1, updated_at = datetime('now') WHERE id = ?1",
                "local connection refresh: ", id, display_name);
        !refreshed)
      return fail(refreshed.error());
  } else {
    auto made = new_connection_id(db);
    if (!made) return fail(made.error());
    id = std::move(*made);
    // Parameter ?3 is used twice, so the external id also serves as the handle. The row skips
    // "pending" because its source is recorded right below.
    if (auto created =
            run(db,
                "INSERT INTO connections (id, platform, external_id, method, label, "
                "display_name, handle, status) "
                "VALUES (?1, ?2, ?3, 'local', ?4, ?5, ?3, 'active')",
                "create local connection: ", id, platform, external_id, label, display_name);
        !created)
      return fail(created.error());
  }

  // The first source of a connection is its primary one; so is the new one when the count fails.
  bool primary = true;
  // The count has to be taken before the insert below; afterwards it would include the new source
  // and never be 0.
  if (auto count = db.prepare("SELECT COUNT(*) FROM connection_sources WHERE connection_id = ?1")) {
    auto counted = count->bind(id).and_then(
        [&] { return util::sqlite::first_row(*count, [](Statement& s) { return s.integer(0); }); });
    if (counted && *counted) primary = **counted == 0;
  }
  // The conflict branch leaves is_primary out on purpose of keeping the stored choice: on a first
  // call the count is 0 and the source becomes primary; on the next the count is 1 and `primary`
  // is false, but the existing row keeps its flag. The conflict target relies on a unique key over
  // connection_id and chrome_profile_id.
  if (auto source = run(db,
                        "INSERT INTO connection_sources (connection_id, chrome_profile_id, "
                        "account_id, is_primary, last_fetched) "
                        "VALUES (?1, ?2, ?3, ?4, datetime('now')) "
                        "ON CONFLICT(connection_id, chrome_profile_id) DO UPDATE SET "
                        "account_id = excluded.account_id, last_fetched = excluded.last_fetched",
                        "local connection source: ", id, kLocalProfile, account_id, primary);
      !source)
    return fail(source.error());
  return id;
}

std::optional<std::string> normalize_slack_hint(std::string_view text) {
  std::string hint = util::text::to_lower(util::text::trim_white_space(text));
  if (hint.empty()) return std::nullopt;
  std::string_view rest = hint;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  // The scheme must be gone by now, or this cut would stop at its slashes and leave "https:".
  // Where there is no slash, find returns npos and substr keeps the whole text; the same holds for
  // the dot.
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find('.'));
  rest = util::text::trim_white_space(rest);
  if (rest.empty()) return std::nullopt;
  // `rest` only views the local `hint`, so the result has to be copied into a string of its own.
  return std::string(rest);
}

// Both the status and the enabled flag must agree, so either disconnecting or switching off a
// connection takes its address out of this list.
Result<std::vector<std::string>> active_email_addresses(Connection& db) {
  auto select = db.prepare(
      "SELECT external_id FROM connections WHERE platform = 'email' AND status = 'active' "
      "AND enabled = 1 AND external_id IS NOT NULL");
  if (!select) return fail("prepare active email: " + select.error());
  if (auto bound = select->bind(); !bound) return fail("query active email: " + bound.error());
  auto addresses = util::sqlite::collect(*select, [](Statement& s) { return s.text(0); });
  if (!addresses) return fail("collect active email: " + addresses.error());
  return addresses;
}

// Leaves enabled as it is, unlike remove_connection; the changed status alone is enough to drop
// the address from active_email_addresses.
Status disconnect_email_connection(Connection& db, std::string_view address) {
  return run(db,
             "UPDATE connections SET status = 'disconnected', updated_at = datetime('now') "
             "WHERE platform = 'email' AND external_id = ?1",
             "disconnect email: ", address);
}

namespace commands {

Result<util::OrderedJson> add_connection(Connection& db, std::string_view platform,
                                         const std::optional<std::string>& method,
                                         const std::optional<std::string>& label,
                                         const std::optional<std::string>& category,
                                         const std::optional<std::string>& workspace_hint) {
  std::optional<std::string> hint;
  if (platform == "slack" && workspace_hint) hint = normalize_slack_hint(*workspace_hint);
  std::optional<std::string> chosen_label = label ? label : hint;
  // The qualified name is needed because the unqualified one would find the function being defined
  // here. The method's fallback makes a temporary string, which lives until the call returns, long
  // enough for the view passed in.
  auto record = local_state::add_connection(db, platform, method ? *method : "extension",
                                            chosen_label, category, hint);
  if (!record) return fail(record.error());
  return util::OrderedJson(to_json(*record));
}

Result<util::OrderedJson> list_connections(Connection& db) {
  auto views = local_state::list_connections(db);
  if (!views) return fail(views.error());
  util::Json array = util::Json::array();
  for (const ConnectionView& view : *views) array.push_back(to_json(view));
  return util::OrderedJson(array);
}

Result<util::OrderedJson> update_connection(Connection& db, std::string_view id,
                                            const util::Json& update) {
  // The whole update is parsed before anything is written, so one field of a wrong type leaves the
  // row untouched, updated_at included.
  auto read = read_connection_update(update);
  if (!read) return fail("Invalid update: " + read.error());
  if (auto updated = local_state::update_connection(db, id, *read); !updated)
    return fail(updated.error());
  return util::OrderedJson();
}

Result<util::OrderedJson> remove_connection(Connection& db, std::string_view id) {
  if (auto removed = local_state::remove_connection(db, id); !removed) return fail(removed.error());
  return util::OrderedJson();
}

}  // namespace commands

// Never reports an error: when a step or a read fails, the ids gathered so far are returned. An
// empty or short set is therefore no proof that an account is unbound.
std::unordered_set<std::string> bound_account_ids(Connection& db) {
  std::unordered_set<std::string> ids;
  auto select =
      db.prepare("SELECT DISTINCT account_id FROM connection_sources WHERE account_id IS NOT NULL");
  if (!select) return ids;
  while (true) {
    auto more = select->step();
    if (!more || !*more) return ids;
    auto id = select->text(0);
    if (!id) return ids;
    ids.insert(std::move(*id));
  }
}

}  // namespace local_state
