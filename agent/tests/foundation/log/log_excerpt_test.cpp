#include "foundation/log/log_excerpt.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qxlogger {
namespace {

TEST(LogExcerptTest, ShowsShortTextsWholeAndCutsLongOnesBeforeAWholeCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"empty", "", 4, ""},
      {"shorter than the limit", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte more", "abcde", 4, "abcd... (5 bytes)"},
      // "é" is two bytes; a cut between them backs off to before it.
      {"cut inside a two-byte character", "abc\xc3\xa9xyz", 4, "abc... (8 bytes)"},
      {"cut right after a character", "ab\xc3\xa9xyz", 4, "ab\xc3\xa9... (7 bytes)"},
      {"cut inside a four-byte character", "a\xf0\x9f\x98\x80yz", 3, "a... (7 bytes)"},
      {"continuation bytes only back off three at most", std::string(8, '\x80'), 5,
       std::string(2, '\x80') + "... (8 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogExcerpt(c.text, c.limit), c.shown);
  }
  const std::string large(std::size_t{32} * 1024 * 1024, 'x');
  EXPECT_EQ(LogExcerpt(large), std::string(kLogExcerptBytes, 'x') + "... (33554432 bytes)");
}

}  // namespace
}  // namespace qxlogger
