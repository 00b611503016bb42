// The store connection that the application keeps for the whole run and shares between its
// threads, each use under its lock.
#pragma once

#include <utility>

#include "store/open.h"
#include "util/guarded.h"
#include "util/result.h"

namespace local_state {

class SharedConnection {
 public:
  using Guard = util::Guarded<Connection>::Guard;

  // `openings` is the process's, which outlives the shared connection.
  SharedConnection(Openings& openings, Connection connection)
      : openings_(openings), connection_(std::move(connection)) {}

  // The connection under its lock, on the file that stands at the store's path now: when that is
  // another file than the one it was opened on (a backup copied into place, say), it is reopened
  // before any statement runs (reopen_if_replaced), so no write reaches the old file or the new
  // file's log; a store gone from its path is not made anew. Errors: "Lock error: {}", or
  // reopen_if_replaced's.
  util::Result<Guard> lock();

  // The process's store openings, for a connection of a caller's own beside this one.
  Openings& openings() { return openings_; }

 private:
  Openings& openings_;
  util::Guarded<Connection> connection_;
};

}  // namespace local_state
