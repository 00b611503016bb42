// The people pass of the snapshot ingest: every participant of the document's conversations (but
// those of a conversation whose "accountId" no connection holds, which the ingest stores nothing
// of) becomes a handle of a person (the handle's own, else the one its e-mail or phone names, else
// a new one), and its e-mail and phone become identifiers of that person.
#pragma once

#include <cstdint>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

struct PeopleCounts {
  uint64_t handles = 0;
  uint64_t people = 0;
};

// Errors: excluded_conversation_keys's, "handle lookup: {}", "identifier lookup: {}",
// "create person: {}", "upsert handle: {}", "email identifier: {}", "phone identifier: {}".
util::Result<PeopleCounts> ingest_people_from_conversations(Connection& db,
                                                            const util::Json& document);

}  // namespace local_state
