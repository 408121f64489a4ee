/*
 * Checks the text helpers for versions: one cuts a version into epoch, upstream and revision, the
 * other compares runs of digits without a limit on their length.
 */
#include "package_versions/package_version_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxagent::version_text {
namespace {

TEST(PackageVersionTextTest, SplitsAtTheFirstColonAndTheLastHyphen) {
  struct Case {
    std::string text;
    std::string epoch;
    std::string upstream;
    std::string revision;
  };
  // A missing piece and an empty one look alike after the split: 1.0- and 1.0 would both leave the
  // revision empty.
  const std::vector<Case> cases = {
      {"1:2.30-0ubuntu1", "1", "2.30", "0ubuntu1"},
      {"2.30", "", "2.30", ""},
      {"2.30-1", "", "2.30", "1"},
      {"1:2.30", "1", "2.30", ""},
      {"1:2:3-4", "1", "2:3", "4"},
      {"1:2-3-4", "1", "2-3", "4"},
      // The last '-' lies before the first ':': no revision.
      {"1-2:3", "1-2", "3", ""},
      {"1:-2", "1", "", "2"},
      {"1.0-", "", "1.0", ""},
      {":", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const VersionPieces pieces = SplitVersion(c.text);
    EXPECT_EQ(pieces.epoch, c.epoch);
    EXPECT_EQ(pieces.upstream, c.upstream);
    EXPECT_EQ(pieces.revision, c.revision);
  }
}

TEST(PackageVersionTextTest, DigitRunsCompareByValueAtAnyLength) {
  // Forty nines exceed a 64-bit integer, so a comparison that converted the runs to one would fail
  // here.
  const std::string long_run(40, '9');
  // An empty run counts as zero.
  EXPECT_EQ(CompareDigitRuns("", "0"), 0);
  EXPECT_EQ(CompareDigitRuns("000", ""), 0);
  EXPECT_LT(CompareDigitRuns("9", "10"), 0);
  EXPECT_GT(CompareDigitRuns("0010", "9"), 0);
  EXPECT_LT(CompareDigitRuns(long_run, "1" + long_run), 0);
  EXPECT_EQ(CompareDigitRuns("000" + long_run, long_run), 0);
}

}  // namespace
}  // namespace qxagent::version_text
