// Unicode text rules, by ICU: white space, letters and digits, default lower-casing.
// Input is UTF-8; an ill-formed byte sequence counts as one U+FFFD character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util::text {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

// Unicode's default full case mappings (no locale rules).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// `text` with its first character upper-cased by the full mapping ("ß" becomes "SS") and the
// rest unchanged; an ill-formed first byte sequence stays as it is.
std::string capitalise_first(std::string_view text);

// A letter (Alphabetic) or a number (general category Nd, Nl or No), of any script.
bool is_alphanumeric(char32_t c);

// A character with the Unicode Alphabetic property, of any script.
bool is_alphabetic(char32_t c);

// The words of `text`: the runs between characters with the White_Space property (a run of white
// space separates once; none leads or trails).
std::vector<std::string_view> split_white_space(std::string_view text);

// The byte offset of the first ill-formed UTF-8 sequence (a surrogate, an overlong form and a
// truncated sequence included), or nothing when `text` is valid UTF-8.
std::optional<size_t> first_invalid_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) {
  return !first_invalid_utf8(text);
}

// `text` with each ill-formed byte sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that cuts no character in two.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// How much of a value given from outside an error text quotes.
inline constexpr size_t kQuotedBytes = 64;

// What an error text quotes of a value given from outside: its first kQuotedBytes bytes (no
// character cut, ill-formed bytes replaced by U+FFFD), followed by "…" and its size in bytes
// ("… (10000000 bytes)") when it is longer.
std::string quoted_prefix(std::string_view text);

// One character of UTF-8 text: its code point, the offset of its first byte and how many bytes it
// takes. An ill-formed sequence is one U+FFFD character that is not `well_formed`.
struct CodePoint {
  char32_t value;
  size_t start;
  size_t size;
  bool well_formed;
};

// Calls `visit(code_point)` for each character of `text` in order (the one walk over UTF-8 text);
// a `visit` that answers a bool stops the walk by answering false.
template <class F>
void for_each_code_point(std::string_view text, F&& visit);

}  // namespace util::text

#include "util/text_inl.h"
