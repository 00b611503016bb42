#include "util/json.h"

namespace util {

bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string json_error_message(const Json::exception& error) {
  std::string message = error.what();
  if (auto tag_end = message.find("] ");
      message.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos)
    message.erase(0, tag_end + 2);
  return message;
}

Result<Json> parse_json_or_error(std::string_view text) {
  if (nests_too_deep(text)) return fail(kTooDeepReason);
  Json value = Json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  // Only a refused text pays for the parser's description.
  try {
    [[maybe_unused]] Json again = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(json_error_message(e));
  }
  return fail("syntax error");
}

}  // namespace util
