/*
 * Walks UTF-8 text one code point at a time, giving the visitor each one with its byte offset and
 * length; a visitor that returns bool ends the walk by returning false.
 */
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <type_traits>

namespace util::text {

template <class F>
void for_each_code_point(std::string_view text, F&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Malformed bytes arrive as U+FFFD with the last member false.
    const CodePoint point{c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c),
                          static_cast<size_t>(start), static_cast<size_t>(i - start), c >= 0};
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const CodePoint&>, bool>) {
      if (!visit(point)) return;
    } else {
      visit(point);
    }
  }
}

}  // namespace util::text
