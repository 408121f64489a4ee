#include "foundation/text/hash_to_base36.h"

#include <gtest/gtest.h>

#include <string>

namespace qxagent {
namespace {

// The expected names were computed apart from this code, with a separate implementation of
// MurmurHash64A (seed 0xc70f6907) and the base-36 digits.
TEST(HashToBase36Test, KnownNames) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"three bytes, tail only", "abc", 8, "XIH2LCDP"},
      {"empty text", "", 8, "661QUL5S"},
      {"one whole block", "abcdefgh", 8, "3E0NNS9L"},
      {"one block and a tail", "abcdefghi", 8, "7Y6YRYF6"},
      {"run folder input", R"({"id": "a_b", "instance_start_time": "2024-01-02_03-04-05"})", 8, "OPCU7TA0"},
      {"no characters", "abc", 0, ""},
      {"shorter name is a prefix", "abc", 3, "XIH"},
      // A 64-bit hash has at most 13 base-36 digits; the rest is padding.
      {"beyond the hash's digits", "abc", 20, "XIH2LCDPI2UR00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashToBase36(c.text, c.n), c.expected);
  }
}

TEST(HashToBase36Test, EveryByteCounts) {
  // Bytes above 0x7f and NUL bytes are hashed like any other, also in the tail.
  const std::string with_nul("ab\0c", 4);
  EXPECT_NE(HashToBase36(with_nul, 8), HashToBase36("ab", 8));
  EXPECT_NE(HashToBase36("abcdefgh\xff", 8), HashToBase36("abcdefgh\x7f", 8));
  EXPECT_EQ(HashToBase36(with_nul, 8), HashToBase36(std::string("ab\0c", 4), 8));
}

}  // namespace
}  // namespace qxagent
