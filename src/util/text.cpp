#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <optional>
#include <vector>

namespace util::text {

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return static_cast<size_t>(start);
  }
  return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view text) {
  if (!first_invalid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c) {
    char buffer[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
    out.append(buffer, static_cast<size_t>(n));
  });
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, next, length, c);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV_OR_FFFD(bytes, start, previous, c);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

namespace {
using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseMap map) {
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> utf16(text.size() + 1);
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  // Case mapping can lengthen a string (U+0130 lower-cases to two code units); grow once if needed.
  std::vector<UChar> mapped(static_cast<size_t>(utf16_length) + 16);
  int32_t mapped_length = map(mapped.data(), static_cast<int32_t>(mapped.size()), utf16.data(),
                               utf16_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    mapped.resize(static_cast<size_t>(mapped_length));
    mapped_length = map(mapped.data(), mapped_length, utf16.data(), utf16_length, "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);

  std::string out(static_cast<size_t>(mapped_length) * 3, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, mapped.data(),
              mapped_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

// ASCII maps as the root locale maps it, letter by letter, without the way through UTF-16.
std::optional<std::string> map_ascii(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  }
  return out;
}
}  // namespace

std::string to_lower(std::string_view text) {
  if (auto ascii = map_ascii(text, 'A', 'a')) return std::move(*ascii);
  return map_case(text, u_strToLower);
}
std::string to_upper(std::string_view text) {
  if (auto ascii = map_ascii(text, 'a', 'A')) return std::move(*ascii);
  return map_case(text, u_strToUpper);
}

bool is_alphanumeric(char32_t c) {
  auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(code)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  std::vector<std::string_view> words;
  int32_t word_start = -1;
  for (int32_t i = 0; i < length;) {
    const int32_t here = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    const bool space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    if (space && word_start >= 0) {
      words.push_back(
          text.substr(static_cast<size_t>(word_start), static_cast<size_t>(here - word_start)));
      word_start = -1;
    } else if (!space && word_start < 0) {
      word_start = here;
    }
  }
  if (word_start >= 0) words.push_back(text.substr(static_cast<size_t>(word_start)));
  return words;
}

}  // namespace util::text
