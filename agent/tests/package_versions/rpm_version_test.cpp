// The RPM order: rpm is not on this machine, so the oracle is a table written from rpm's documented
// comparison rules, plus a generated corpus that shows the order is a strict weak order (sorting needs it).
#include "package_versions/rpm_version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qxagent {
namespace {

constexpr std::uint32_t kRpmSeed = 20240612;

TEST(RpmVersionTest, DocumentedRulesHold) {
  struct Case {
    std::string a;
    std::string b;
    // "lt": a is less than b; "eq": neither is less.
    std::string relation;
    // Where the order departs from rpm on purpose; rpm itself would answer otherwise.
    bool departs_from_rpm = false;
  };
  const std::vector<Case> cases = {
      // Letter and digit segments; separators only split.
      {"1.0", "1.0.1", "lt"},
      {"1.0_1", "1.0.1", "eq"},
      {"1.0+1", "1.0.1", "eq"},
      {"1..0", "1.0", "eq"},
      {"1.0", "1.0.", "eq"},
      {"1a", "1.a", "eq"},
      {"1.0-1.el8", "1.0-1.el9", "lt"},
      // Numbers after letters; the end before both.
      {"1.0a", "1.0.1", "lt"},
      {"1.a", "1.1", "lt"},
      {"1.0", "1.0a", "lt"},
      // Leading zeros skipped, then the longer number wins.
      {"2.0", "10.0", "lt"},
      {"1.01", "1.1", "eq"},
      {"1.9", "1.010", "lt"},
      {"1.0010", "1.10", "eq"},
      {"0001", "1", "eq"},
      // Letters byte by byte, case counting.
      {"FC", "fc", "lt"},
      {"1.0~RC1", "1.0~rc1", "lt"},
      {"alpha", "beta", "lt"},
      {"a", "aa", "lt"},
      // '~' before everything, the end included.
      {"1.0~rc1", "1.0", "lt"},
      {"1.0~rc1", "1.0~rc2", "lt"},
      {"1.0~~", "1.0~", "lt"},
      {"1.0~", "1.0.", "lt"},
      // '^' after the end but before anything else.
      {"1.0", "1.0^git1", "lt"},
      {"1.0^git1", "1.0.1", "lt"},
      {"1.0^", "1.0^a", "lt"},
      {"1.0~", "1.0^", "lt"},
      {"1.0^", "1.0a", "lt"},
      // Epoch, then version, then release.
      {"1:1.0", "2:0.1", "lt"},
      {"9:1", "10:1", "lt"},
      {"01:1.0", "1:1.0", "eq"},
      {"1.0", "1:1.0", "lt"},
      {"1.0-1", "1.0-2", "lt"},
      {"1.0", "1.0-1", "lt"},
      {"2.0-1", "10.0-0", "lt"},
      // rpm reads an absent epoch as 0; here it sorts before '0'.
      {"1.0", "0:1.0", "lt", true},
      // rpm puts an empty piece after '~1' and level with separators only; here the empty piece comes first.
      {"1.0-", "1.0-~1", "lt", true},
      {"1.0-", "1.0-.", "lt", true},
      {"1.0-", "1.0-_.", "lt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " " + c.relation + " " + c.b + (c.departs_from_rpm ? " (departs from rpm)" : ""));
    EXPECT_EQ(IsRpmVersionLess(c.a, c.b), c.relation == "lt");
    EXPECT_FALSE(IsRpmVersionLess(c.b, c.a));
  }
}

TEST(RpmVersionTest, SegmentOrderOfEmptyPieces) {
  struct Case {
    std::string x;
    std::string y;
    int expected;
  };
  const std::vector<Case> cases = {
      {"", "", 0},     {"", "~1", -1}, {"", ".", -1},  {"", "0", -1}, {".", "_", 0},
      {"~1", ".", -1}, {".", "0", -1}, {"~", "^", -1}, {"^", ".", 1}, {"^", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.x + "' against '" + c.y + "'");
    EXPECT_EQ(CompareRpmSegments(c.x, c.y), c.expected);
    EXPECT_EQ(CompareRpmSegments(c.y, c.x), -c.expected);
  }
}

TEST(RpmVersionTest, EpochWithOtherThanDigitsIsLessBothWays) {
  for (const std::string invalid : {"a:1.0", "1a:1.0", "-1:1.0", " 1:1.0", "1.0:1:2"}) {
    SCOPED_TRACE(invalid);
    EXPECT_TRUE(IsRpmVersionLess(invalid, "1.0"));
    EXPECT_TRUE(IsRpmVersionLess("1.0", invalid));
    EXPECT_TRUE(IsRpmVersionLess(invalid, invalid));
    EXPECT_FALSE(IsValidRpmVersion(invalid));
  }
  // No length limit on the epoch, and an empty one passes.
  for (const std::string valid : {"99999999999999999999:1", ":1.0", "1.0-", "~", "1"}) {
    SCOPED_TRACE(valid);
    EXPECT_TRUE(IsValidRpmVersion(valid));
  }
  EXPECT_FALSE(IsValidRpmVersion(""));
}

// Texts over every byte class the order knows: digits, letters of both cases, separators, '~' and '^',
// with and without epoch and release, empty pieces included.
class RpmVersionGenerator {
 public:
  explicit RpmVersionGenerator(std::uint32_t seed) : random_(seed) {}

  std::string Next() {
    static const char* const kEpochs[] = {"", "0", "00", "1", "01", "2", "10"};
    std::string text;
    if (Chance(40)) {
      text += std::string(kEpochs[Below(7)]) + ":";
    }
    text += Piece(Chance(90) ? 1 + Below(6) : 0);
    if (Chance(50)) {
      text += "-" + Piece(Below(4));
    }
    return text;
  }

 private:
  std::uint32_t Below(std::uint32_t n) { return random_() % n; }
  bool Chance(std::uint32_t percent) { return Below(100) < percent; }

  std::string Piece(std::uint32_t length) {
    static constexpr std::string_view kBytes = "0011299aAzZ._+~~^^";
    std::string piece;
    for (std::uint32_t i = 0; i < length; ++i) {
      piece.push_back(kBytes[Below(static_cast<std::uint32_t>(kBytes.size()))]);
    }
    return piece;
  }

  std::mt19937 random_;
};

// A merge sort that stays within its range whatever the comparator does, so that an order that is not
// a strict weak order shows as failed checks instead of undefined behaviour.
std::vector<std::string> SortedBy(std::vector<std::string> texts,
                                  bool (*less)(const std::string&, const std::string&)) {
  for (std::size_t width = 1; width < texts.size(); width *= 2) {
    std::vector<std::string> merged;
    merged.reserve(texts.size());
    for (std::size_t begin = 0; begin < texts.size(); begin += 2 * width) {
      const std::size_t middle = std::min(begin + width, texts.size());
      const std::size_t end = std::min(begin + 2 * width, texts.size());
      std::size_t left = begin;
      std::size_t right = middle;
      while (left < middle || right < end) {
        const bool take_right = left == middle || (right < end && less(texts[right], texts[left]));
        merged.push_back(texts[take_right ? right++ : left++]);
      }
    }
    texts = std::move(merged);
  }
  return texts;
}

// Sorted, the list falls into runs of equal versions; every pair must agree with the positions: a later
// text is never less, and an earlier one is less exactly when it lies in an earlier run. An order that is
// not transitive fails this for some pair.
TEST(RpmVersionTest, OrderIsStrictAndWeakOverAGeneratedCorpus) {
  RpmVersionGenerator generator(kRpmSeed);
  std::vector<std::string> corpus;
  for (int i = 0; i < 600; ++i) {
    corpus.push_back(generator.Next());
  }
  corpus = SortedBy(corpus, IsRpmVersionLess);

  std::vector<int> run(corpus.size(), 0);
  for (std::size_t i = 1; i < corpus.size(); ++i) {
    run[i] = run[i - 1] + (IsRpmVersionLess(corpus[i - 1], corpus[i]) ? 1 : 0);
  }
  int failures = 0;
  for (std::size_t i = 0; i < corpus.size() && failures < 20; ++i) {
    for (std::size_t j = i; j < corpus.size() && failures < 20; ++j) {
      const bool less = IsRpmVersionLess(corpus[i], corpus[j]);
      const bool greater = IsRpmVersionLess(corpus[j], corpus[i]);
      if (greater || less != (run[i] != run[j])) {
        ++failures;
        ADD_FAILURE() << "'" << corpus[i] << "' at " << i << " and '" << corpus[j] << "' at " << j
                      << ": less " << less << ", greater " << greater;
      }
    }
  }
  // Equal neighbours and many runs both, or the check would prove little.
  EXPECT_GT(run.back(), 300);
  EXPECT_LT(run.back(), static_cast<int>(corpus.size()) - 30);
}

}  // namespace
}  // namespace qxagent
