// The one JSON reader for outside text. Whatever the input, its answer is the general parser's:
// the same value, with every number of the same kind (unsigned, signed or float), or the same
// error text; and text nested past the limit is refused for its depth. The same bytes, written as
// a JSON string by the one string writer, are the library's dump of them.
#include <cstdlib>

#include "fuzz_support.h"
#include "util/json.h"

namespace {

using util::Json;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(*x, *y)) return false;
    return true;
  }
  // A float is compared by its bits' text, so -0.0 and 0.0 differ.
  return a == b && a.dump() == b.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::text_of(data, size);
  std::string written;
  util::append_json_string(written, text);
  check(written == util::dump_compact(Json(std::string(text))));
  auto answered = util::parse_json_or_error(text);
  if (util::nests_too_deep(text)) {
    check(!answered && answered.error() == util::kTooDeepReason);
    return 0;
  }
  try {
    const Json expected = Json::parse(text);
    check(answered && same(*answered, expected));
  } catch (const Json::exception& e) {
    check(!answered && answered.error() == util::json_error_message(e));
  }
  return 0;
}
