// Writing records as JSON: every optional field is written, as null when it is absent.
#pragma once

#include <optional>

#include "util/json.h"

namespace local_state {

template <class JsonType = util::Json, class T>
JsonType nullable(const std::optional<T>& value) {
  if (!value) return nullptr;
  return JsonType(*value);
}

}  // namespace local_state
