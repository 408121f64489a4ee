/*
 * Checks ReadIntLikeAtoi with one table: leading blanks and a single sign are accepted, decimal
 * digits are read up to the first other character, and text without a leading number gives 0.
 * Numbers outside the range of int end at INT_MAX or INT_MIN, where atoi itself has undefined
 * behaviour.
 */
#include "foundation/text/read_int_like_atoi.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace qxagent {
namespace {

TEST(ReadIntLikeAtoiTest, ReadsTheLeadingNumberAndClampsInsteadOfOverflowing) {
  struct Case {
    const char* name;
    std::string text;
    int expected;
  };
  // The NUL case passes the length 3 to keep the text after the NUL, and splits the literal
  // because "\02" would be read as one octal escape.
  const Case cases[] = {
      {"plain", "30", 30},
      {"empty", "", 0},
      {"letters only", "often", 0},
      {"letter first", "x30", 0},
      {"blanks first", " \t\n\v\f\r42", 42},
      {"plus sign", "+7", 7},
      {"minus sign", "-15", -15},
      {"sign alone", "-", 0},
      {"two signs", "+-3", 0},
      {"blank after the sign", "- 3", 0},
      {"junk after the digits", "12abc", 12},
      {"blank inside", "1 2", 1},
      {"fraction", "1.9", 1},
      {"hexadecimal prefix is a zero", "0x10", 0},
      {"leading zeros are decimal", "010", 10},
      {"largest int", "2147483647", INT_MAX},
      {"one above the largest int", "2147483648", INT_MAX},
      {"smallest int", "-2147483648", INT_MIN},
      {"one below the smallest int", "-2147483649", INT_MIN},
      {"beyond long long", "99999999999999999999999", INT_MAX},
      {"far below long long", "-99999999999999999999999", INT_MIN},
      {"NUL ends the text",
       std::string("4\0"
                   "2",
                   3),
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadIntLikeAtoi(c.text), c.expected);
  }
}

}  // namespace
}  // namespace qxagent
