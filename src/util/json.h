// JSON conventions: `Json` keeps object keys in byte order (the system's sorted order for objects
// built ad hoc); `OrderedJson` keeps the order of insertion (records written in declared order).
// Every dump replaces invalid UTF-8 instead of throwing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact form: no blanks between tokens, non-ASCII written as UTF-8.
inline std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Pretty form for files a person may read: two blanks of indentation.
inline std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Parses text; nothing when it is not one well-formed JSON value.
inline std::optional<Json> parse_json(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A member that is a JSON string, else nothing (a number, null or a missing member count as absent).
inline const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace util
