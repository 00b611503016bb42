// A person as the people listing shows them: their name, handles, contact link and designation,
// and their most recent conversations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_state {

// One of a person's most recent conversations.
struct ConvPreview {
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> text;
  std::optional<std::string> at;
};

struct PersonSummary {
  std::string id;
  std::optional<std::string> display_name;
  int64_t handle_count = 0;
  std::optional<std::string> platforms;  // the handles' distinct platforms joined by ","
  std::optional<int64_t> contact_record_id;
  std::optional<std::string> designation;
  // Of the person's most recent conversation that is not excluded; all absent without one.
  std::optional<std::string> last_message_text;
  std::optional<std::string> last_activity_at;
  std::optional<std::string> last_platform;
  std::optional<std::string> last_conversation_id;
  std::optional<std::string> last_conversation_name;
  std::vector<ConvPreview> previews;  // up to three
};

// The listing's filter that takes every person; any other text gives the primary listing.
inline constexpr std::string_view kAllPeople = "all";

}  // namespace local_state
