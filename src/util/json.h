// JSON conventions: `Json` keeps object keys in byte order (the system's sorted order for objects
// built ad hoc); `OrderedJson` keeps the order of insertion (records written in declared order).
// Every dump replaces invalid UTF-8 instead of throwing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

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

// Appends `text` as a JSON string, byte for byte as dump_compact writes one: '"' and '\\' behind
// a backslash; \b \f \n \r \t, and every other byte below 0x20 as \u00xx (lower-case hex); "/"
// and non-ASCII as they are; each invalid UTF-8 sequence (the longest start of a well-formed one,
// or a byte that starts none) as one U+FFFD. For text written straight into a document, without
// first making a value of it.
void append_json_string(std::string& out, std::string_view text);

// Pretty form for files a person may read: two blanks of indentation.
inline std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// How deep arrays and objects may nest in JSON from outside. Far beyond any real document, and
// shallow enough that dumping, copying, comparing or destroying a value (all recursive) can never
// run out of stack.
inline constexpr int kMaxJsonDepth = 512;

// Whether arrays and objects in `text` nest deeper than kMaxJsonDepth (brackets inside strings
// do not count). Only the depth is judged; the parser judges the rest.
bool nests_too_deep(std::string_view text);

// Why text that nests deeper than kMaxJsonDepth is refused, and the error a call answers for it.
inline constexpr const char* kTooDeepReason = "nested deeper than 512 levels";
inline constexpr const char* kTooDeepError = "Invalid JSON: nested deeper than 512 levels";

// Parses text from anywhere: the one well-formed JSON value it holds, or why it is not JSON
// (kTooDeepReason, else the parser's description of the first fault without its library tag:
// "parse error at line 1, column 2: syntax error while parsing value - ...").
Result<Json> parse_json_or_error(std::string_view text);

// What a parsed value may cost in memory beside its text, for the large documents from outside
// (a data frame of the extension, an answer of the mail client): kJsonCostRatio times the
// text's size, and kJsonCostSlack more, so that a small document is never refused for its shape.
inline constexpr std::size_t kJsonCostRatio = 9;
inline constexpr std::size_t kJsonCostSlack = 1 << 20;

// For a large document from outside, before it is parsed: one pass over the text, building
// nothing, reckons what the parsed value would take in memory (each value, member, array slot and
// text by the sizes this library gives them). Error, when it would take more than its bound:
// "JSON of {n} bytes that would take more than {r} times its size in memory" (r =
// kJsonCostRatio + 1, the text itself included). Parsing only what passes keeps memory in
// proportion to the text whatever its shape: a text of empty objects takes some 30 times its size
// once parsed. Text that is not JSON passes; its parse says why.
Status json_in_proportion(std::string_view text);

// The same when the reason does not matter.
inline std::optional<Json> parse_json(std::string_view text) {
  auto value = parse_json_or_error(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A JSON library error's message without its "[json.exception.…] " tag.
std::string json_error_message(const Json::exception& error);

// A member that is a JSON string, else nothing (a number, null or a missing member count as
// absent).
inline const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// string_member copied: a member that is a JSON string, else nothing.
inline std::optional<std::string> text_member(const Json& object, const char* key) {
  if (const std::string* value = string_member(object, key)) return *value;
  return std::nullopt;
}

}  // namespace util
