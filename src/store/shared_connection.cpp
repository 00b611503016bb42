/*
 * Hands out the shared connection under its lock. Both checks run while the guard is held, so no
 * other thread can use the connection between a check and the caller's own statements.
 */
#include "store/shared_connection.h"

namespace local_state {

util::Result<SharedConnection::Guard> SharedConnection::lock() {
  auto guard = connection_.lock();
  if (!guard) return util::fail(guard.error());
  if (auto current = reopen_if_replaced(openings_, **guard); !current)
    return util::fail(current.error());
  return guard;
}

util::Result<SharedConnection::Guard> SharedConnection::lock_up_to_date() {
  auto guard = lock();
  if (!guard) return util::fail(guard.error());
  if (auto current = bring_up_to_date(**guard, last_); !current) return util::fail(current.error());
  return guard;
}

}  // namespace local_state
