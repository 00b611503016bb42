/*
 * Tests, repairs, cuts, splits and case-maps UTF-8 text, with ICU supplying the character
 * properties and case mappings. Several functions pass a visitor to for_each_code_point and work
 * from the offsets it reports, so their cuts fall between characters. Returned string_views point
 * into the input and are valid only as long as its bytes. Case mapping tries a plain ASCII pass
 * first and goes through UTF-16 only for other text.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <optional>
#include <vector>

namespace util::text {

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  std::optional<size_t> found;
  for_each_code_point(text, [&](const CodePoint& c) {
    if (!c.well_formed) found = c.start;
    // Answering false ends the walk at the first bad sequence: "a\xFF" followed by more text gives
    // 1.
    return c.well_formed;
  });
  return found;
}

std::string replace_invalid_utf8(std::string_view text) {
  if (!first_invalid_utf8(text)) return std::string(text);
  std::string out;
  // Only a first guess: U+FFFD takes three bytes, so "a\xFF" grows from two bytes to four.
  out.reserve(text.size());
  for_each_code_point(text, [&](const CodePoint& c) {
    char buffer[4];
    int32_t n = 0;
    // This macro checks no bounds; four bytes hold the longest UTF-8 character.
    U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c.value));
    out.append(buffer, static_cast<size_t>(n));
  });
  return out;
}

std::string capitalise_first(std::string_view text) {
  std::optional<CodePoint> first;
  for_each_code_point(text, [&](const CodePoint& c) {
    first = c;
    return false;
  });
  if (!first) return {};
  std::string_view head = text.substr(0, first->size);
  // An ill-formed head skips the mapping, which would turn its bytes into U+FFFD.
  std::string out = first->well_formed ? to_upper(head) : std::string(head);
  out.append(text.substr(first->size));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // Stays at the end if all is white space, so the backward loop does not run and the result is
  // empty.
  size_t leading = text.size();
  for_each_code_point(text, [&](const CodePoint& c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c.value), UCHAR_WHITE_SPACE)) return true;
    leading = c.start;
    return false;
  });
  // The end is found walking back from the last byte, so a long text is not read through.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto start = static_cast<int32_t>(leading);
  int32_t end = static_cast<int32_t>(text.size());
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // Moves `previous` to the first byte of the character before it, never below `start`. For "
    // ab ", start is 2 and end goes from 5 to 4, leaving "ab".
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
  // UTF-16 never needs more units than the UTF-8 text has bytes; the extra one leaves room for a
  // terminator.
  std::vector<UChar> utf16(text.size() + 1);
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  // Case mapping can lengthen a string (U+0130 lower-cases to two code units); grow once if needed.
  std::vector<UChar> mapped(static_cast<size_t>(utf16_length) + 16);
  int32_t mapped_length = map(mapped.data(), static_cast<int32_t>(mapped.size()), utf16.data(),
                              utf16_length, "", &status);
  // On overflow ICU still returns the length it needs. Upper-casing 20 "ß" offers 36 units but
  // needs 40, so the second call gets exactly 40. The status is cleared first because ICU calls do
  // nothing when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    mapped.resize(static_cast<size_t>(mapped_length));
    mapped_length = map(mapped.data(), mapped_length, utf16.data(), utf16_length, "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);

  // One UTF-16 unit becomes at most three bytes, and a surrogate pair four, so this always
  // suffices; the surplus is trimmed below.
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
    // One byte outside ASCII drops the partial result, and the caller maps the whole text through
    // ICU.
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
  constexpr size_t kNoWord = std::string_view::npos;
  std::vector<std::string_view> words;
  size_t word_start = kNoWord;
  for_each_code_point(text, [&](const CodePoint& c) {
    const bool space = u_hasBinaryProperty(static_cast<UChar32>(c.value), UCHAR_WHITE_SPACE);
    // In "a  bc" the first space closes "a", the second finds no open word, and "bc" opens at 3.
    // The end of the text closes nothing, so the last word is added after the walk.
    if (space && word_start != kNoWord) {
      words.push_back(text.substr(word_start, c.start - word_start));
      word_start = kNoWord;
    } else if (!space && word_start == kNoWord) {
      word_start = c.start;
    }
  });
  if (word_start != kNoWord) words.push_back(text.substr(word_start));
  return words;
}

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = 0;
  for_each_code_point(text, [&](const CodePoint& c) {
    // For "aé" and a limit of 2, "é" would end at byte 3, so the cut stays at 1.
    if (c.start + c.size > max_bytes) return false;
    end = c.start + c.size;
    return true;
  });
  return text.substr(0, end);
}

std::string quoted_prefix(std::string_view text) {
  // Cutting first bounds the work on a huge value. The repair may then lengthen the quote beyond
  // kQuotedBytes.
  std::string quoted = replace_invalid_utf8(cut_utf8(text, kQuotedBytes));
  if (text.size() > kQuotedBytes) quoted += "… (" + std::to_string(text.size()) + " bytes)";
  return quoted;
}

}  // namespace util::text
