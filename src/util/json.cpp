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

namespace {

// A byte that a JSON string holds as it is: printable ASCII but for the quote and the backslash.
bool plain(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

void append_escaped_ascii(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// How many bytes follow a UTF-8 lead byte, and the range the first of them must lie in (the rest
// lie in 80..BF): the ranges leave out overlong forms, surrogates and code points past U+10FFFF.
// A byte that starts no sequence has none.
struct Lead {
  int follow = 0;
  unsigned char low = 0x80, high = 0xBF;
};

Lead lead_of(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

// Appends the UTF-8 sequence that starts at text[at] (a byte of 0x80 or more), or U+FFFD in place
// of the longest well-formed start of one; answers where the next sequence starts. The byte that
// broke a sequence starts the next one.
size_t append_sequence(std::string& out, std::string_view text, size_t at) {
  const Lead lead = lead_of(static_cast<unsigned char>(text[at]));
  if (lead.follow == 0) {
    out += "\xEF\xBF\xBD";
    return at + 1;
  }
  for (int k = 1; k <= lead.follow; ++k) {
    const size_t next = at + static_cast<size_t>(k);
    const unsigned char low = k == 1 ? lead.low : 0x80;
    const unsigned char high = k == 1 ? lead.high : 0xBF;
    if (next >= text.size()) {
      out += "\xEF\xBF\xBD";
      return text.size();
    }
    const auto byte = static_cast<unsigned char>(text[next]);
    if (byte < low || byte > high) {
      out += "\xEF\xBF\xBD";
      return next;
    }
  }
  const size_t length = static_cast<size_t>(lead.follow) + 1;
  out.append(text.data() + at, length);
  return at + length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.data() + at, end - at);
    at = end;
    if (at == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      append_escaped_ascii(out, byte);
      ++at;
    } else {
      at = append_sequence(out, text, at);
    }
  }
  out += '"';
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
