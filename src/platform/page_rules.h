// What the window's page may reach: it is served on the application's own scheme, it may
// navigate only within that origin, and it may open with their default application only URLs of
// the granted schemes.
#pragma once

#include <string_view>

namespace platform {

// The scheme and origin the embedded interface is served on.
inline constexpr std::string_view kPageScheme = "zomet-app";
inline constexpr std::string_view kPageOrigin = "zomet-app://main";
inline constexpr std::string_view kPageUrl = "zomet-app://main/index.html";

// Whether `uri` is a page of the application's own origin (its path starts right after it).
bool is_own_page(std::string_view uri);

// Whether the page may open `url` with its default application: mailto, tel, http and https
// (the scheme in any letter case), nothing else.
bool may_open_url(std::string_view url);

}  // namespace platform
