#pragma once

#include <unicode/utf8.h>

#include <cstdint>

namespace util::text {

template <class F>
void for_each_code_point(std::string_view text, F&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    visit(static_cast<char32_t>(c));
  }
}

}  // namespace util::text
