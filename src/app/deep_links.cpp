/*
 * Finds the platform in a link's text and hands it to declare_and_focus, the same end that request
 * files reach, but with no profile.
 */
#include "app/deep_links.h"

#include "app/declared_sources.h"
#include "util/log.h"
#include "util/text.h"

namespace app {

namespace {
constexpr const char* kLog = "deep_link";
}

std::optional<std::string> deep_link_platform(std::string_view url) {
  std::string_view trimmed = util::text::trim_white_space(url);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);

  // "zomet://" alone: the scheme is all there is, and a scheme is no platform.
  if (auto colon = trimmed.find(':'); colon != std::string_view::npos &&
                                      colon + 1 == trimmed.size() &&
                                      trimmed.find('/') == std::string_view::npos)
    return std::nullopt;

  auto slash = trimmed.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (!segment.empty() && segment.find('?') == std::string_view::npos) return std::string(segment);

  constexpr std::string_view kKey = "platform=";
  auto key = trimmed.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view value = trimmed.substr(key + kKey.size());
  // Without a "&", find answers npos and substr keeps the whole rest; "x&v=1" is cut to "x". An
  // empty value counts as no platform.
  value = value.substr(0, value.find('&'));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

void handle_deep_link(Application& application, const std::string& url) {
  auto platform = deep_link_platform(url);
  if (!platform) {
    util::log::warn(kLog, "deep link with no platform: {}", util::text::quoted_prefix(url));
    return;
  }
  declare_and_focus(application, *platform, std::nullopt);
}

}  // namespace app
