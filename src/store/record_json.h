// Writing records as JSON: every optional field is written, as null when it is absent.
#pragma once

#include <optional>
#include <vector>

#include "util/json.h"

namespace local_state {

template <class JsonType = util::Json, class T>
JsonType nullable(const std::optional<T>& value) {
  if (!value) return nullptr;
  return JsonType(*value);
}

// A list of records as a JSON array, each element by the record's own to_json.
template <class Record>
util::OrderedJson json_array(const std::vector<Record>& records) {
  util::OrderedJson array = util::OrderedJson::array();
  for (const Record& record : records) array.push_back(util::OrderedJson(to_json(record)));
  return array;
}

}  // namespace local_state
