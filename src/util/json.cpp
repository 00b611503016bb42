#include "util/json.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace util {
namespace {

// Reads the JSON that outside programs actually send, building the value in place in one pass,
// which costs a fraction of the general parser's character-by-character lexing. It refuses
// (answers false) whatever it does not read exactly as the general parser would: any fault,
// nesting deeper than kMaxJsonDepth, a byte-order mark, an integer too large for 64 bits, a
// number that does not convert cleanly. A refused text goes through the general parser, so what
// is answered for it, value or error, is the general parser's.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool read_document(Json& out) {
    skip_blanks();
    if (!read_value(out, 0)) return false;
    skip_blanks();
    return at_ == end_;
  }

 private:
  const char* at_;
  const char* end_;

  void skip_blanks() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool take_word(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
      return false;
    at_ += word.size();
    return true;
  }

  bool read_value(Json& out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"':
        out = Json::value_t::string;
        return read_string(out.get_ref<Json::string_t&>());
      case 't':
        out = true;
        return take_word("true");
      case 'f':
        out = false;
        return take_word("false");
      case 'n':
        out = nullptr;
        return take_word("null");
      default:
        return read_number(out);
    }
  }

  bool read_object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++at_;
    out = Json::value_t::object;
    auto& members = out.get_ref<Json::object_t&>();
    skip_blanks();
    if (take('}')) return true;
    while (true) {
      std::string key;
      if (!take('"') || !read_string_body(key)) return false;
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      // The last of two members with one key wins, as with the general parser.
      Json& member = members[std::move(key)];
      if (!read_value(member, depth)) return false;
      skip_blanks();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_blanks();
    }
  }

  bool read_array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++at_;
    out = Json::value_t::array;
    auto& items = out.get_ref<Json::array_t&>();
    skip_blanks();
    if (take(']')) return true;
    while (true) {
      if (!read_value(items.emplace_back(), depth)) return false;
      skip_blanks();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_blanks();
    }
  }

  bool read_string(std::string& out) { return take('"') && read_string_body(out); }

  // Four hex digits after "\u".
  bool read_hex4(uint32_t& unit) {
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  static void append_utf8(std::string& out, uint32_t code) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(code));
    out.append(bytes, static_cast<size_t>(length));
  }

  bool read_escape(std::string& out) {
    if (at_ == end_) return false;
    const char escaped = *at_++;
    if (escaped != 'u') {
      constexpr std::string_view kNames = "\"\\/bfnrt";
      constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      const size_t which = kNames.find(escaped);
      if (which == std::string_view::npos) return false;
      out.push_back(kMeant[which]);
      return true;
    }
    uint32_t code;
    if (!read_hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a second half without its first
    if (code >= 0xD800 && code <= 0xDBFF) {
      uint32_t second;
      if (!take('\\') || !take('u') || !read_hex4(second) || second < 0xDC00 || second > 0xDFFF)
        return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // The rest of a string after its opening quote, up to and with the closing one.
  bool read_string_body(std::string& out) {
    const char* run = at_;  // the start of the bytes copied as they stand
    while (at_ < end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out.append(run, at_);
        ++at_;
        return true;
      }
      if (c == '\\') {
        out.append(run, at_);
        ++at_;
        if (!read_escape(out)) return false;
        run = at_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++at_;
      } else {
        // One well-formed sequence (no surrogate, no overlong form, nothing past U+10FFFF).
        const auto* bytes = reinterpret_cast<const uint8_t*>(at_);
        const auto left = static_cast<int32_t>(std::min<ptrdiff_t>(end_ - at_, U8_MAX_LENGTH));
        int32_t length = 0;
        UChar32 code;
        U8_NEXT(bytes, length, left, code);
        if (code < 0) return false;
        at_ += length;
      }
    }
    return false;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool read_number(Json& out) {
    const char* start = at_;
    const bool negative = take('-');
    if (at_ == end_ || !is_digit(*at_)) return false;
    if (*at_ == '0')
      ++at_;
    else
      while (at_ < end_ && is_digit(*at_)) ++at_;
    const char* digits_end = at_;
    bool is_float = false;
    if (at_ < end_ && *at_ == '.') {
      is_float = true;
      ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ < end_ && is_digit(*at_)) ++at_;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      is_float = true;
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ < end_ && is_digit(*at_)) ++at_;
    }
    if (is_float) {
      double value;
      auto [next, error] = std::from_chars(start, at_, value);
      if (error != std::errc() || next != at_ || !std::isfinite(value)) return false;
      out = value;
      return true;
    }
    uint64_t magnitude;
    const char* digits = negative ? start + 1 : start;
    auto [next, error] = std::from_chars(digits, digits_end, magnitude);
    if (error != std::errc() || next != digits_end) return false;
    if (!negative) {
      out = magnitude;
      return true;
    }
    constexpr uint64_t kMostNegative = uint64_t{1} << 63;
    if (magnitude > kMostNegative) return false;
    out = magnitude == kMostNegative ? std::numeric_limits<int64_t>::min()
                                     : -static_cast<int64_t>(magnitude);
    return true;
  }
};

}  // namespace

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
  if (Json value; PlainReader(text).read_document(value)) return value;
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
