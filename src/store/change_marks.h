// Change marks: triggers stored in the file count every write to the rows that the upkeep passes
// and the conversations document read, and note for each conversation the count at its latest
// write. Every connection that writes the file runs them, whatever program it belongs to (a
// native messaging host, the agent program, an older copy of Zomet), so a reader learns from the
// marks alone what was written since a count it saw before.
//
// A count says nothing across a change of the schema (triggers dropped or made again, a table
// rebuilt): every mark read carries the file's schema version, and marks of two versions do not
// compare. A file whose triggers did not exist yet when it was written has no count then, so no
// earlier count of it is ever known; a reader starts from a full read.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/connection.h"

namespace local_state {

// A conversation's key: platform and conversation id.
using ConversationKey = std::pair<std::string, std::string>;

// The tables and triggers of the marks, every one "IF NOT EXISTS", so an opening of a file that
// has them changes nothing.
std::string change_marks_schema();

// The names of the tables, index and triggers that change_marks_schema makes.
std::vector<std::string> change_mark_object_names();

// The count of marked writes to a file, and the file's schema version when it was read.
struct ChangeMark {
  int64_t count = 0;
  int64_t schema_version = 0;
  bool operator==(const ChangeMark&) const = default;
};

// The mark as `db` reads the file now; nothing when it cannot be read.
std::optional<ChangeMark> read_change_mark(Connection& db);

// The conversations written (rows of conversations or messages inserted, updated or deleted)
// after `since`, as `db` reads the file now; nothing when the file's schema version is no longer
// the one of `since`, or when the marks cannot be read.
std::optional<std::set<ConversationKey>> conversations_written_since(Connection& db,
                                                                     const ChangeMark& since);

}  // namespace local_state
