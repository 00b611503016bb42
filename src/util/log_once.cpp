/*
 * Remembers told keys in a guarded set; one lock spans lookup and insertion, so no other thread
 * slips in between.
 */
#include "util/log_once.h"

namespace util::log {

bool OnceByKey::first(std::string_view key) {
  auto told = told_.lock();
  if (!told) return true;
  if ((*told)->contains(key)) return false;
  (*told)->emplace(key);
  return true;
}

void OnceByKey::forget_all() {
  if (auto told = told_.lock()) (*told)->clear();
}

OnceByKey& told_in_this_process() {
  static OnceByKey told;
  return told;
}

}  // namespace util::log
