#include "sources/attributed_body.h"

#include <cstdint>
#include <optional>

#include "util/text.h"

namespace imessage {

namespace {
constexpr std::string_view kMarker = "NSString";

uint64_t little_endian(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

struct Length {
  uint64_t n;
  size_t header;  // the length's own bytes, its first byte included
};

// The length that starts at `at`, with `after` bytes from there to the end; nothing when its
// first byte is no length or its bytes run past the end.
std::optional<Length> read_length(std::string_view rest, size_t at) {
  const size_t after = rest.size() - at;
  const auto first = static_cast<uint8_t>(rest[at]);
  if (first == 0x81) {
    if (after <= 2) return std::nullopt;
    return Length{little_endian(rest.substr(at + 1, 2)), 3};
  }
  if (first == 0x82) {
    if (after <= 4) return std::nullopt;
    return Length{little_endian(rest.substr(at + 1, 4)), 5};
  }
  if (first == 0x00 || first >= 0x80) return std::nullopt;
  return Length{first, 1};
}
}  // namespace

std::string text_from_attributed_body(std::string_view bytes) {
  if (bytes.size() < kMarker.size()) return {};
  const size_t marker = bytes.find(kMarker);
  if (marker == std::string_view::npos) return {};
  const std::string_view rest = bytes.substr(marker + kMarker.size());
  for (size_t start = 0; start < rest.size();) {
    const size_t plus = rest.find('+', start);
    if (plus == std::string_view::npos || plus + 1 == rest.size()) return {};
    start = plus + 1;
    const auto length = read_length(rest, plus + 1);
    if (!length) continue;
    const size_t after = rest.size() - plus - 1;
    if (length->n < 1 || length->n > after - length->header) continue;
    const std::string_view candidate = rest.substr(plus + 1 + length->header, length->n);
    if (!util::text::is_valid_utf8(candidate)) continue;
    const std::string_view trimmed = util::text::trim_white_space(candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

}  // namespace imessage
