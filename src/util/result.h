// Fallible operations answer a value or the exact error text the system shows.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace util {

template <class T>
using Result = tl::expected<T, std::string>;

using Status = Result<void>;

// The error side of a Result: `return util::fail("Failed to open database: " + cause);`
inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

// Prefixes an error text with a label, leaving a value untouched:
// `return with_label("Failed to add connection: ", store_call());`
template <class T>
Result<T> with_label(std::string_view label, Result<T> result) {
  if (!result) result.error().insert(0, label);
  return result;
}

}  // namespace util
