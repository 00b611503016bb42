/*
 * Turns JSON values into typed arguments and words the errors for those that do not fit. The
 * readers are strict: no text becomes a number and no number a bool. A misfit comes back as
 * nullopt, which Required and Optional in the header turn into wrong_kind with the offending value
 * printed.
 */
#include "app/command_args.h"

#include <fmt/format.h>

#include <cmath>

namespace app::args {

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("Invalid arguments for command {}: missing required key {}", command, key);
}

std::string wrong_kind(std::string_view command, std::string_view key, std::string_view expected,
                       const util::Json& found) {
  return fmt::format("Invalid arguments for command {}: key {} must be {}, not {}", command, key,
                     expected, util::dump_compact(found));
}

std::string state_not_managed(std::string_view command, std::string_view state) {
  return fmt::format("Command {} needs {}, which the application has not set up", command, state);
}

std::optional<std::string> as_text(const util::Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::vector<std::string>> as_texts(const util::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : value) {
    // One element of another kind refuses the whole array: ["a", 1] gives nothing, while [] gives
    // an empty list.
    if (!element.is_string()) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<int64_t> as_i64(const util::Json& value) {
  // Tested first because is_number_integer also holds for unsigned values; 9223372036854775808
  // would otherwise turn negative in the conversion instead of being refused.
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;  // a number with a fraction, even 2.0, is not a whole number here
}

std::optional<uint64_t> as_u64(const util::Json& value, uint64_t max) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    return n <= max ? std::optional<uint64_t>(n) : std::nullopt;
  }
  if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    // The sign is checked before the cast, since -1 cast to uint64_t becomes 18446744073709551615
    // and would pass the largest max.
    if (n < 0 || static_cast<uint64_t>(n) > max) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<double> as_float(const util::Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<bool> as_bool(const util::Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

}  // namespace app::args
