// SipHash-1-3 with an all-zero 128-bit key: the identity hash behind person ids and the ids of
// messages that arrive without one. Its values are stored in a shared database, so they must
// stay the same on every run and every machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

uint64_t siphash13_zero_key(std::string_view bytes);

// The hash written in lower-case hexadecimal without leading zeros (1 to 16 digits).
std::string identity_hash(std::string_view bytes);

}  // namespace util
