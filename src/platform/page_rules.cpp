/*
 * Two text checks on URLs, one by prefix and one by scheme, refusing whatever does not match.
 */
#include "platform/page_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace platform {

bool is_own_page(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/';
}

bool may_open_url(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static constexpr std::array<std::string_view, 4> kGranted = {"mailto", "tel", "http", "https"};
  return std::find(kGranted.begin(), kGranted.end(), scheme) != kGranted.end();
}

}  // namespace platform
