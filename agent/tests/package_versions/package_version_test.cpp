// The dotted order, the choice of order by package type, and the version patterns, as one table of
// questions and answers.
#include "package_versions/package_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "package_versions/dotted_version.h"
#include "package_versions/version_pattern.h"

namespace qxagent {
namespace {

// Each row pairs a stored call with its expected answer, so functions with different signatures
// share one loop. A pair asked in both directions tells more than one row can: true and false mean
// a strict order, as for 1.9 and 1.10. False both ways means either equal versions, as for 1.2 and
// 1.2.0, or a text that the dotted order cannot rank, as for 1.a and 2.
TEST(PackageVersionTest, DottedOrderDispatchAndPatterns) {
  struct Case {
    std::string name;
    // Holds the call without making it; the loop makes it once the row's name is in the trace.
    std::function<bool()> question;
    bool answer;
  };
  // Copies are captured because the parameters are gone when the helper returns, long before the
  // loop runs the question. A capture by reference would dangle.
  const auto less = [](std::string a, std::string b) {
    return [a, b] { return IsGenericVersionLess(a, b); };
  };
  // The type is matched whatever its case, and a type other than deb or rpm gets the dotted order.
  // That is why 1.0~rc1 is below 1.0 for deb but unranked for MSI, PKG, apk and the empty type.
  // Deb and rpm also differ from each other: 1.0 is less than 0:1.0 only under rpm.
  const auto less_as = [](std::string a, std::string b, std::string type) {
    return [a, b, type] { return IsVersionLess(a, b, type); };
  };
  // Validity by type is not the dotted check: MSI accepts 1.0~rc1 although the dotted order cannot
  // rank it. MSI and deb refuse the empty revision in 1.0-, which rpm accepts, and the epoch
  // 99999999999 passes for RPM but not for DEB.
  const auto valid_as = [](std::string version, std::string type) {
    return [version, type] { return IsValidVersion(version, type); };
  };
  // A part is limited by its value, not its length: 0002147483647 passes with thirteen digits,
  // while 2147483648 is one above the largest 32-bit int and fails.
  const auto valid = [](std::string version) { return [version] { return IsValidGenericVersion(version); }; };
  // The version comes first and the pattern second. Without an operator, a match needs equal
  // dotted values, as for 1.2 and 1.2.0, or identical text, as for abc and abc.
  const auto matches = [](std::string version, std::string pattern) {
    return [version, pattern] { return VersionMatchesPattern(version, pattern); };
  };
  const std::vector<Case> cases = {
      // Dotted order.
      {"1.9 < 1.10", less("1.9", "1.10"), true},
      {"1.10 < 1.9", less("1.10", "1.9"), false},
      {"1.2 < 1.2.0", less("1.2", "1.2.0"), false},
      {"1.2.0 < 1.2", less("1.2.0", "1.2"), false},
      {"1.2 < 1.2.0.1", less("1.2", "1.2.0.1"), true},
      {"1.2.0.1 < 1.2", less("1.2.0.1", "1.2"), false},
      {"01.2 < 1.2", less("01.2", "1.2"), false},
      {"1.2 < 01.2", less("1.2", "01.2"), false},
      {"empty < 1", less("", "1"), false},
      {"1 < empty", less("1", ""), false},
      {"1.a < 2", less("1.a", "2"), false},
      {"1 < 1.a", less("1", "1.a"), false},
      {"2147483646 < 2147483647", less("2147483646", "2147483647"), true},
      {"eleven-digit part < 2", less("1.99999999999", "2"), false},
      {"1 < eleven-digit part", less("1", "1.99999999999"), false},
      {"valid: 1.2.3", valid("1.2.3"), true},
      {"valid: 0", valid("0"), true},
      {"valid: 2147483647", valid("2147483647"), true},
      {"valid: 0002147483647", valid("0002147483647"), true},
      {"valid: 2147483648", valid("2147483648"), false},
      {"valid: eleven digits", valid("10000000000"), false},
      {"valid: empty", valid(""), false},
      {"valid: .1", valid(".1"), false},
      {"valid: 1.", valid("1."), false},
      {"valid: 1..2", valid("1..2"), false},
      {"valid: .", valid("."), false},
      {"valid: 1.a", valid("1.a"), false},
      {"valid: blank", valid("1. 2"), false},
      {"valid: sign", valid("+1"), false},
      {"valid: minus", valid("1.-2"), false},
      // The order by package type.
      {"deb: 1.0~rc1 < 1.0", less_as("1.0~rc1", "1.0", "deb"), true},
      {"DEB: 1.0~rc1 < 1.0", less_as("1.0~rc1", "1.0", "DEB"), true},
      {"Deb: 1.0-1 < 1.0-1ubuntu1", less_as("1.0-1", "1.0-1ubuntu1", "Deb"), true},
      {"rpm: 1.0 < 0:1.0", less_as("1.0", "0:1.0", "rpm"), true},
      {"deb: 1.0 < 0:1.0", less_as("1.0", "0:1.0", "deb"), false},
      {"RPM: 1.0^git1 < 1.0.1", less_as("1.0^git1", "1.0.1", "RPM"), true},
      {"DEB: 1.0^git1 < 1.0.1", less_as("1.0^git1", "1.0.1", "DEB"), false},
      {"MSI: 1.0~rc1 < 1.0", less_as("1.0~rc1", "1.0", "MSI"), false},
      {"MSI: 1.0 < 1.0~rc1", less_as("1.0", "1.0~rc1", "MSI"), false},
      {"PKG: 1.0~rc1 < 1.0", less_as("1.0~rc1", "1.0", "PKG"), false},
      {"Unsupported: 1.0~rc1 < 1.0", less_as("1.0~rc1", "1.0", "Unsupported"), false},
      {"no type: 1.0~rc1 < 1.0", less_as("1.0~rc1", "1.0", ""), false},
      {"unknown type: 1.0~rc1 < 1.0", less_as("1.0~rc1", "1.0", "apk"), false},
      {"MSI: 1.9 < 1.10", less_as("1.9", "1.10", "MSI"), true},
      {"no type: 1.9 < 1.10", less_as("1.9", "1.10", ""), true},
      {"deb: a:1 < 1 (invalid)", less_as("a:1", "1", "deb"), true},
      {"deb: 1 < a:1 (invalid)", less_as("1", "a:1", "deb"), true},
      {"valid as MSI: 1.0~rc1", valid_as("1.0~rc1", "MSI"), true},
      {"valid as deb: 1.0-", valid_as("1.0-", "deb"), false},
      {"valid as MSI: 1.0-", valid_as("1.0-", "MSI"), false},
      {"valid as rpm: 1.0-", valid_as("1.0-", "rpm"), true},
      {"valid as RPM: 99999999999:1", valid_as("99999999999:1", "RPM"), true},
      {"valid as DEB: 99999999999:1", valid_as("99999999999:1", "DEB"), false},
      {"valid as unknown type: 2147483648:1", valid_as("2147483648:1", "apk"), false},
      {"valid as rpm: a:1", valid_as("a:1", "rpm"), false},
      {"valid as rpm: empty", valid_as("", "rpm"), false},
      // Patterns.
      {"* matches anything", matches("abc", "*"), true},
      {"* matches the empty text", matches("", "*"), true},
      {"' *' is a plain text", matches("1.0", " *"), false},
      {"' *' matches itself", matches(" *", " *"), true},
      {"1.5 < 2", matches("1.5", "<2"), true},
      {"2 < 2", matches("2", "<2"), false},
      {"2.1 > 2", matches("2.1", ">2"), true},
      {"2.0 > 2", matches("2.0", ">2"), false},
      {"abc < 2", matches("abc", "<2"), false},
      {"1 < abc", matches("1", "<abc"), false},
      {"1.1 <<1.2", matches("1.1", "<<1.2"), true},
      {"1.1 in '  < 1.2 '", matches("1.1", "  < 1.2 "), true},
      {"1.1 in '\\t\\r\\n<1.2\\n'", matches("1.1", "\t\r\n<1.2\n"), true},
      {"1.1 in '\\v<1.2' (no blank)", matches("1.1", "\v<1.2"), false},
      {"1.1 in '\\f<1.2' (no blank)", matches("1.1", "\f<1.2"), false},
      {"1.1 in '\\v<1.2' itself", matches("\v<1.2", "\v<1.2"), true},
      {"1.1 in '<'", matches("1.1", "<"), false},
      {"1.1 in '< 1.2 x'", matches("1.1", "< 1.2 x"), false},
      {"1.2 equals 1.2.0", matches("1.2", "1.2.0"), true},
      {"01.2 equals 1.2", matches("01.2", "1.2"), true},
      {"1.2 equals 1.3", matches("1.2", "1.3"), false},
      {"abc equals abc", matches("abc", "abc"), true},
      {"abc equals ABC", matches("abc", "ABC"), false},
      {"1.0~rc1 equals itself", matches("1.0~rc1", "1.0~rc1"), true},
      {"1.0 equals 1.0~rc1", matches("1.0", "1.0~rc1"), false},
      {"empty equals empty", matches("", ""), true},
      {"less-than pattern: '  <x'", [] { return IsLessThanPattern("  <x"); }, true},
      {"less-than pattern: 'x<'", [] { return IsLessThanPattern("x<"); }, false},
      {"less-than pattern: blanks only", [] { return IsLessThanPattern(" \t\r\n"); }, false},
      {"less-than pattern: '>1'", [] { return IsLessThanPattern(">1"); }, false},
      {"greater-than pattern: '\\n>1'", [] { return IsGreaterThanPattern("\n>1"); }, true},
      {"greater-than pattern: '<1'", [] { return IsGreaterThanPattern("<1"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed EXPECT lets the loop go on, so one run shows every wrong row.
    EXPECT_EQ(c.question(), c.answer);
  }
}

// Leading blanks and repeats of the first operator are dropped, even with blanks between them, so
// "< <1.2" gives 1.2. The other operator is kept as part of the version: "><2" gives "<2". Blanks
// inside the version stay, those at its end go.
TEST(PackageVersionTest, PatternVersions) {
  struct Case {
    std::string pattern;
    // Empty covers two cases, a pattern of another kind and an operator with nothing after it, so
    // "<" and "1.2" give the same result here.
    std::string less_than;
    std::string greater_than;
  };
  const std::vector<Case> cases = {
      {"<1.2", "1.2", ""},
      {"  < 1.2 ", "1.2", ""},
      {"<<1.2", "1.2", ""},
      {"< <1.2", "1.2", ""},
      {"\t\r\n<\t1.2\t\r\n", "1.2", ""},
      {"< 1.2 x ", "1.2 x", ""},
      {"< 1.2 <", "1.2 <", ""},
      {"<", "", ""},
      {" < \t", "", ""},
      {">>2", "", "2"},
      {"> 2 ", "", "2"},
      {"><2", "", "<2"},
      {"<>2", ">2", ""},
      {"1.2", "", ""},
      {"", "", ""},
      {"\v<1.2", "", ""},
  };
  for (const Case& c : cases) {
    // The quotes make leading and trailing blanks, and the empty pattern, visible in a failure
    // message.
    SCOPED_TRACE("'" + c.pattern + "'");
    EXPECT_EQ(GetLessThanPatternVersion(c.pattern), c.less_than);
    // Both getters are asked about each pattern, which also shows that the one that does not apply
    // returns empty text.
    EXPECT_EQ(GetGreaterThanPatternVersion(c.pattern), c.greater_than);
  }
}

TEST(PackageVersionTest, ParsedDottedParts) {
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro arguments at the commas in the list.
  EXPECT_EQ(ParseGenericVersion("1.02.0.2147483647"), (std::vector<int>{1, 2, 0, 2147483647}));
  EXPECT_EQ(ParseGenericVersion("007"), (std::vector<int>{7}));
  // Parsing is all or nothing: the good leading 1 is dropped too when a later part is too large or
  // not a number.
  EXPECT_EQ(ParseGenericVersion("1.2147483648"), std::vector<int>{});
  EXPECT_EQ(ParseGenericVersion("1.2.x"), std::vector<int>{});
}

}  // namespace
}  // namespace qxagent
