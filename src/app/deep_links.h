// Links in the scheme "zomet" name a messaging platform; opening one declares that platform's
// connection and brings the Connections view forward.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/application.h"

namespace app {

// The platform a link names: white space trimmed and every final "/" removed, the last path
// segment when it is not empty and holds no "?", else the "platform=" value up to the next "&".
// A link with nothing after its scheme and slashes names none.
std::optional<std::string> deep_link_platform(std::string_view url);

// Declares the link's platform for no browser profile and focuses the window; a link without a
// platform is only logged.
void handle_deep_link(Application& application, const std::string& url);

}  // namespace app
