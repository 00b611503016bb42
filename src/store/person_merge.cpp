#include "store/person_merge.h"

#include <fmt/format.h>

#include "store/people.h"
#include "store/statements.h"

namespace local_state {

using util::fail;
using util::Status;
using util::sqlite::Statement;

Status merge_people(Connection& db, std::string_view from, std::string_view into) {
  if (from == into) return {};

  // Without a person to merge into, the handles would point at nobody and the source person,
  // with its name, contact link and designation, would be deleted as an orphan.
  auto target = read_rows(
      db, kUnlabelled, "SELECT 1 FROM people WHERE id = ?1",
      [](const Statement& row) { return row.integer(0); }, into);
  if (!target) return fail("into person: " + target.error());
  if (target->empty()) return fail(fmt::format("Cannot merge into {}: no such person", into));

  auto name = read_rows(
      db, kUnlabelled, "SELECT display_name FROM people WHERE id = ?1",
      [](const Statement& row) { return row.optional_text(0); }, from);
  if (!name) return fail("from name: " + name.error());
  if (!name->empty() && name->front()) {
    if (auto carried = sql::run(db,
                                "UPDATE people SET display_name = ?2 "
                                "WHERE id = ?1 AND (display_name IS NULL OR display_name = '')",
                                "carry name: ", into, *name->front());
        !carried)
      return carried;
  }
  if (auto handles = sql::run(db, "UPDATE person_handles SET person_id = ?2 WHERE person_id = ?1",
                              "repoint handles: ", from, into);
      !handles)
    return handles;
  // The identifiers' key is (kind, value), so no row can clash; OR IGNORE keeps it that way.
  if (auto identifiers = sql::run(
          db, "UPDATE OR IGNORE person_identifiers SET person_id = ?2 WHERE person_id = ?1",
          "repoint identifiers: ", from, into);
      !identifiers)
    return identifiers;
  auto orphans = delete_orphan_people(db);
  if (!orphans) return fail(orphans.error());
  return {};
}

}  // namespace local_state
