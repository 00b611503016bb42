// The frame of a background thread that repeats one pass: a first wait, then the pass and the wait
// it asks for, again and again until the thread is asked to stop.
#pragma once

#include <chrono>
#include <stop_token>

#include "app/application.h"

namespace app {

// Waits `first_wait`, then runs `pass` (which answers how long to wait before the next one) until
// `stop` is requested. A stop ends a wait at once; a pass under way is never cut short.
template <class Pass>
void repeat_until_stopped(std::stop_token stop, std::chrono::milliseconds first_wait, Pass&& pass) {
  if (!wait_unless_stopped(stop, first_wait)) return;
  while (wait_unless_stopped(stop, pass())) {
  }
}

}  // namespace app
