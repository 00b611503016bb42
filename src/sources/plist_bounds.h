// A bound on the shape of a property list before the property-list library reads it. That
// library reads a binary list's nested containers and frees every tree by recursion, and it
// expands a container referenced twice into two copies: a few hundred bytes of hostile data can
// nest deep enough to overflow the stack or expand into billions of nodes. Records are checked
// here first, without recursion, and only bounded ones are handed on.
#pragma once

#include <cstddef>
#include <string_view>

namespace notifications {

// Containers nested deeper than this are refused (the same limit as for JSON from outside).
inline constexpr size_t kPlistDepthLimit = 512;
// A binary list that expands into more nodes than this is refused; a notification has dozens.
inline constexpr size_t kPlistNodeLimit = 65536;

// True when `bytes` may be given to the property-list library: a binary list ("bplist00") whose
// trailer, offsets and container references are readable, free of cycles, at most
// kPlistDepthLimit deep and at most kPlistNodeLimit nodes once expanded; any other text is read
// as XML and must nest its arrays and dictionaries at most kPlistDepthLimit deep.
bool plist_within_bounds(std::string_view bytes);

}  // namespace notifications
