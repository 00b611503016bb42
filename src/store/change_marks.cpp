#include "store/change_marks.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace local_state {

namespace {

// The tables whose rows the upkeep passes read besides the conversations and their messages.
constexpr const char* kCountedTables[] = {"people", "person_handles", "connections",
                                          "connection_sources", "conversation_participants"};

// Counts one write. The count's one row is made by the first write that needs it: an opening
// writes nothing. No statement here has a conflict clause of its own, so an outer statement's
// (INSERT OR IGNORE, say), which SQLite applies to the trigger's statements too, changes nothing.
constexpr const char* kCount =
    "INSERT INTO change_count (count) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM change_count); "
    "UPDATE change_count SET count = count + 1; ";

// Notes the count on the conversation of the row `row` (NEW or OLD).
std::string mark_conversation(const char* row) {
  return fmt::format(
      "UPDATE conversation_marks SET count = (SELECT count FROM change_count) "
      "WHERE platform = {0}.platform AND conversation_id = {0}.conversation_id; "
      "INSERT INTO conversation_marks (platform, conversation_id, count) "
      "SELECT {0}.platform, {0}.conversation_id, (SELECT count FROM change_count) "
      "WHERE NOT EXISTS (SELECT 1 FROM conversation_marks "
      "WHERE platform = {0}.platform AND conversation_id = {0}.conversation_id); ",
      row);
}

// The marks' objects, each with its name and the statement that makes it.
std::vector<std::pair<std::string, std::string>> objects() {
  std::vector<std::pair<std::string, std::string>> made = {
      {"change_count", "CREATE TABLE IF NOT EXISTS change_count (count INTEGER NOT NULL);\n"},
      {"conversation_marks",
       "CREATE TABLE IF NOT EXISTS conversation_marks (\n"
       "  platform TEXT NOT NULL,\n"
       "  conversation_id TEXT NOT NULL,\n"
       "  count INTEGER NOT NULL,\n"
       "  PRIMARY KEY (platform, conversation_id)\n"
       ");\n"},
      {"idx_conversation_marks_count",
       "CREATE INDEX IF NOT EXISTS idx_conversation_marks_count ON conversation_marks (count);\n"},
  };
  auto trigger = [&](const std::string& name, const std::string& when, const std::string& body) {
    made.emplace_back(name, fmt::format("CREATE TRIGGER IF NOT EXISTS {} AFTER {} BEGIN {}END;\n",
                                        name, when, body));
  };
  for (const char* table : {"conversations", "messages"}) {
    const std::string name = std::string("mark_") + table;
    trigger(name + "_insert", fmt::format("INSERT ON {}", table),
            kCount + mark_conversation("NEW"));
    trigger(name + "_update", fmt::format("UPDATE ON {}", table),
            kCount + mark_conversation("NEW"));
    // A row moved to another conversation leaves the one it was in changed too.
    trigger(name + "_move",
            fmt::format("UPDATE OF platform, conversation_id ON {} WHEN OLD.platform IS NOT "
                        "NEW.platform OR OLD.conversation_id IS NOT NEW.conversation_id",
                        table),
            mark_conversation("OLD"));
    trigger(name + "_delete", fmt::format("DELETE ON {}", table),
            kCount + mark_conversation("OLD"));
  }
  for (const char* table : kCountedTables)
    for (const char* event : {"insert", "update", "delete"})
      trigger(fmt::format("count_{}_{}", table, event), fmt::format("{} ON {}", event, table),
              kCount);
  return made;
}

}  // namespace

std::string change_marks_schema() {
  std::string sql;
  for (const auto& [name, statement] : objects()) sql += statement;
  return sql;
}

std::vector<std::string> change_mark_object_names() {
  std::vector<std::string> names;
  for (auto& [name, statement] : objects()) names.push_back(std::move(name));
  return names;
}

std::optional<ChangeMark> read_change_mark(Connection& db) {
  // The schema's version is read on its own, before and after the count, by a statement that can
  // be kept and run again (the pragma's table form prepares a statement of its own at every run);
  // the version only grows, so the same one on both sides is the one the count was read under.
  auto read_integer = [&db](const char* sql) -> std::optional<int64_t> {
    auto read = db.prepare(sql);
    if (!read) return std::nullopt;
    auto row =
        util::sqlite::first_row(*read, [](util::sqlite::Statement& r) { return r.integer(0); });
    if (!row || !*row) return std::nullopt;
    return **row;
  };
  const std::optional<int64_t> version = read_integer("PRAGMA schema_version");
  const std::optional<int64_t> count =
      read_integer("SELECT COALESCE((SELECT count FROM change_count), 0)");
  if (!version || !count || read_integer("PRAGMA schema_version") != version) return std::nullopt;
  return ChangeMark{*count, *version};
}

std::optional<std::set<ConversationKey>> conversations_written_since(Connection& db,
                                                                     const ChangeMark& since) {
  auto now = read_change_mark(db);
  if (!now || now->schema_version != since.schema_version || now->count < since.count)
    return std::nullopt;
  std::set<ConversationKey> written;
  if (now->count == since.count) return written;
  auto select =
      db.prepare("SELECT platform, conversation_id FROM conversation_marks WHERE count > ?1");
  if (!select || !select->bind(since.count)) return std::nullopt;
  while (true) {
    auto more = select->step();
    if (!more) return std::nullopt;
    if (!*more) return written;
    auto platform = select->text(0);
    auto conversation_id = select->text(1);
    if (!platform || !conversation_id) return std::nullopt;
    written.emplace(std::move(*platform), std::move(*conversation_id));
  }
}

}  // namespace local_state
