// The words that tell a user a message may have left although its send reported no success: a
// send that ended by its deadline, or one that nobody confirmed.
#pragma once

#include <string>
#include <string_view>

namespace util {

inline constexpr std::string_view kMayHaveGoneOut = " — it may or may not have gone out";

// `error` with kMayHaveGoneOut after it.
inline std::string outcome_unknown(std::string_view error) {
  return std::string(error) + std::string(kMayHaveGoneOut);
}

}  // namespace util
