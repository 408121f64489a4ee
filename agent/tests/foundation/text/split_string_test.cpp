/*
 * Checks SplitString with one table: each character of the delimiter argument splits by itself,
 * and the pieces come back in order without the empty ones. Text made only of delimiters therefore
 * gives no pieces, and an empty or null delimiter argument leaves the text whole.
 */
#include "foundation/text/split_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxagent {
namespace {

TEST(SplitStringTest, GivesTheNonEmptyPiecesBetweenAnyDelimiters) {
  struct Case {
    const char* name;
    std::string text;
    const char* delimiters;
    std::vector<std::string> pieces;
  };
  // In "mon, tue;wed" the comma and the blank both split, and the empty piece between them is
  // dropped.
  const Case cases[] = {
      {"version", "1.2.3", ".", {"1", "2", "3"}},
      {"run of delimiters", "1.2..3", ".", {"1", "2", "3"}},
      {"delimiters at both ends", ".a.", ".", {"a"}},
      {"several delimiter characters", "mon, tue;wed", ",; ", {"mon", "tue", "wed"}},
      {"no delimiter in the text", "abc", ".", {"abc"}},
      {"delimiters only", "...", ".", {}},
      {"empty text", "", ".", {}},
      {"no delimiters given", "a.b", "", {"a.b"}},
      {"null delimiters", "a.b", nullptr, {"a.b"}},
      {"single characters", "a.b.c", ".", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitString(c.text, c.delimiters), c.pieces);
  }
}

}  // namespace
}  // namespace qxagent
