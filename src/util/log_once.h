// What a pass that repeats would log again each time (an entry left alone, a read that keeps
// failing) is said once per key: the key names the thing told about, and the first time it comes
// the caller logs.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "util/guarded.h"

namespace util::log {

// The keys told so far. Safe from any thread.
class OnceByKey {
 public:
  // True the first time `key` comes, and again the first time after forget_all. A poisoned set
  // answers true: a record told twice is better than one lost.
  bool first(std::string_view key);
  // From now on every key is told again: what was failing has recovered.
  void forget_all();

 private:
  Guarded<std::set<std::string, std::less<>>> told_;
};

// The keys told once for the life of the process: what a row or a file read by any part of the
// program says, when no owner of that part lives as long as the process. Keys start with what
// kind of thing they tell about, so two kinds never share one.
OnceByKey& told_in_this_process();

}  // namespace util::log
