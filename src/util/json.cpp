#include "util/json.h"

#include <vector>

#include <fmt/format.h>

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

namespace {

// Reckons the memory of the value a text parses to, and stops at `bound`. Sizes are those of this
// library on a 64-bit system: a value is 16 bytes; an object's map 48, and each member a tree node
// of 32 bytes with its key (a 32-byte text) and its value; an array's vector 24, and each slot 16
// (twice that while the vector grows); a text 32 and what does not fit inside it. Every
// allocation is taken as 16 bytes more than asked.
class CostReckoner : public nlohmann::json_sax<Json> {
 public:
  explicit CostReckoner(std::size_t bound) : bound_(bound) {}
  bool over = false;

  bool null() override { return value(0); }
  bool boolean(bool) override { return value(0); }
  bool number_integer(number_integer_t) override { return value(0); }
  bool number_unsigned(number_unsigned_t) override { return value(0); }
  bool number_float(number_float_t, const string_t&) override { return value(0); }
  bool string(string_t& text) override { return value(kAllocation + 32 + heap_text(text)); }
  bool binary(binary_t& bytes) override { return value(kAllocation + 40 + bytes.size()); }
  bool start_object(std::size_t) override { return open(kAllocation + 48, false); }
  bool key(string_t& name) override {
    return add(kAllocation + 32 + 32 + sizeof(Json) + heap_text(name));
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(kAllocation + 24, true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr std::size_t kAllocation = 16;
  static std::size_t heap_text(const string_t& text) {
    return text.size() > 15 ? kAllocation + text.size() + 1 : 0;
  }
  bool add(std::size_t bytes) {
    cost_ += bytes;
    over = cost_ > bound_;
    return !over;
  }
  // A value takes `bytes` of its own, and a slot when it stands in an array.
  bool value(std::size_t bytes) {
    return add(bytes + (!in_array_.empty() && in_array_.back() ? 2 * sizeof(Json) : 0));
  }
  bool open(std::size_t bytes, bool array) {
    const bool counted = value(bytes);
    in_array_.push_back(array);
    return counted;
  }
  bool close() {
    in_array_.pop_back();
    return true;
  }
  std::size_t bound_;
  std::size_t cost_ = sizeof(Json);
  std::vector<bool> in_array_;
};

}  // namespace

Status json_in_proportion(std::string_view text) {
  if (nests_too_deep(text)) return {};
  CostReckoner reckoner(kJsonCostRatio * text.size() + kJsonCostSlack);
  (void)Json::sax_parse(text, &reckoner, Json::input_format_t::json, false);
  if (!reckoner.over) return {};
  return fail(fmt::format("JSON of {} bytes that would take more than {} times its size in memory",
                          text.size(), kJsonCostRatio + 1));
}

}  // namespace util
