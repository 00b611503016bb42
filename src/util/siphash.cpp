/*
 * Hashes bytes to 64 bits by feeding eight-byte words through compress(). A last word, sent even
 * for empty input, carries the leftover bytes and the length. Three closing rounds then mix the
 * state before its four words are folded into one.
 */
#include "util/siphash.h"

#include <fmt/format.h>

namespace util {

namespace {
constexpr uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct State {
  // The initialisation constants xored with a zero key.
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();  // c = 1
    v0 ^= m;
  }
};

// Shifts put the first byte lowest on any machine, whatever its byte order; n must not exceed 8.
uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}
}  // namespace

uint64_t siphash13_zero_key(std::string_view bytes) {
  State s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  // For 10 bytes, whole is 8: the two left over fill the low bytes and the length, 10, the top
  // one.
  uint64_t last = load_le(p + whole, n % 8) | (static_cast<uint64_t>(n & 0xff) << 56);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();  // d = 3
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string identity_hash(std::string_view bytes) {
  return fmt::format("{:x}", siphash13_zero_key(bytes));
}

}  // namespace util
