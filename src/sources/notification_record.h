// One record of the notification centre's database turned into the fields the stream keeps: the
// texts of its property list, its id, the sending application's display name, where it was shown
// and its delivery time as text. Pure rules, no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace notifications {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the notification centre's times.
inline constexpr int64_t kAppleEpochOffset = 978307200;

struct NotificationText {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> body;
};

// The property list (binary or XML) of a record: `req` -> `titl`, `subt` and `body`, each trimmed
// of white space; a missing key, a value that is not a string or an empty result is absent.
// Nothing when the data does not parse or is refused by plist_within_bounds, its root is not a
// dictionary, `req` is not a dictionary, or all three texts are absent.
std::optional<NotificationText> read_notification_text(std::string_view plist);

// The uuid's bytes in lower-case hexadecimal when it is present and not empty; otherwise
// "bundle|whole seconds|title", the title falling back to the body, then to the empty text.
std::string notification_id(std::optional<std::string_view> uuid, std::string_view bundle_id,
                            double delivered, const NotificationText& text);

// "iPhone" for a bundle id containing "continuity", a known application's name, else the part
// after the last "." with its first character upper-cased (the whole id when that part is empty).
std::string app_name(std::string_view bundle_id);

// "iphone" for a bundle id containing "continuity", else "mac".
std::string notification_source(std::string_view bundle_id);

// The delivery time as RFC 3339 in UTC with ".000" and "Z"; a time outside the range the time
// module can write is replaced by the current time.
std::string delivered_at_text(double delivered);

}  // namespace notifications
