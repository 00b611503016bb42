#include "util/siphash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

TEST(IdentityHash, known_vectors) {
  EXPECT_EQ(util::identity_hash(""), "d1fba762150c532c");
  EXPECT_EQ(util::identity_hash("\xff"), "30406ea523c53def");
}

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

// Python's hash of a bytes object is SipHash-1-3 with a zero key when PYTHONHASHSEED=0; its
// result is a signed 64-bit number, turned into an unsigned one here (it maps empty input to 0,
// so that length is left to the known vector). Lengths 1 to 40 cover
// every tail length and several whole blocks.
TEST(IdentityHash, agrees_with_an_independent_implementation) {
  std::string script =
      "import sys\n"
      "for n in range(1, 41):\n"
      "    b = bytes((i * 37 + n) % 256 for i in range(n))\n"
      "    print('%x' % (hash(b) % (1 << 64)))\n";
  std::string out = run("PYTHONHASHSEED=0 python3 -c \"" + script + "\"");
  ASSERT_FALSE(out.empty());
  std::string expected;
  for (int n = 1; n <= 40; ++n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += static_cast<char>((i * 37 + n) % 256);
    expected += util::identity_hash(bytes) + "\n";
  }
  EXPECT_EQ(out, expected);
}

}  // namespace
