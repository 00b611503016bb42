// The plain text inside a message's `attributedBody`: a serialised rich-text value in which the
// string follows the class name "NSString" as a "+" byte, a length and the UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace imessage {

// The text after the first "NSString" marker, trimmed of Unicode white space; empty when none is
// found. Each "+" after the marker is tried in turn until one is followed by a length and that
// many bytes of valid UTF-8 that are not only white space. The length is one byte from 0x01 to
// 0x7F, or 0x81 and 16 bits little-endian, or 0x82 and 32 bits little-endian. Never reads past
// the end of `bytes`.
std::string text_from_attributed_body(std::string_view bytes);

}  // namespace imessage
