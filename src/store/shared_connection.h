// A store connection kept for a whole run and shared between threads, each use under its lock:
// the application's own (AppState's), and the one of each caller that works on the store again
// and again (the conversations feed, the WhatsApp flusher).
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
  // One that opens the store at its first lock.
  explicit SharedConnection(Openings& openings) : openings_(openings) {}

  // The connection under its lock, on the file that stands at the store's path now: when that is
  // another file than the one it was opened on (a backup copied into place, say), it is reopened
  // before any statement runs (reopen_if_replaced), so no write reaches the old file or the new
  // file's log; a store gone from its path is not made anew. Errors: "Lock error: {}", or
  // reopen_if_replaced's.
  util::Result<Guard> lock();

  // The connection under its lock as lock() gives it, then brought up to date as an opening
  // brings the store (bring_up_to_date): for a caller that would otherwise open the store for each
  // of its runs, and so gives it the store its own opening would, for the cost of a few reads.
  // Errors: lock()'s, bring_up_to_date's.
  util::Result<Guard> lock_up_to_date();

  // The process's store openings, for a connection of a caller's own beside this one.
  Openings& openings() { return openings_; }

 private:
  Openings& openings_;
  util::Guarded<Connection> connection_;
  // Where the connection stood when lock_up_to_date last brought it up to date; read and written
  // under the connection's lock.
  UpToDate last_;
};

}  // namespace local_state
