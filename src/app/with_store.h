// The store connection of AppState, taken under its lock: the way a command reaches the store.
#pragma once

#include <utility>

#include "app/state.h"

namespace app {

// Runs `f` with the store connection of AppState under its lock; a poisoned lock answers
// "Lock error: " and the cause.
template <class F>
auto with_store(AppState& state, F&& f) -> decltype(f(std::declval<local_state::Connection&>())) {
  auto db = state.db.lock();
  if (!db) return util::fail(db.error());
  return f(**db);
}

}  // namespace app
