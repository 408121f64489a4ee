#include "transport/random_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace qxagent {
namespace {

using namespace std::chrono_literals;

std::vector<std::int64_t> Draws(RandomSource& source, std::int64_t bound, int count) {
  std::vector<std::int64_t> draws;
  for (int i = 0; i < count; ++i) {
    draws.push_back(source.Below(bound));
  }
  return draws;
}

TEST(RandomSourceTest, SourcesMadeInTheSameSecondDrawDifferentDelays) {
  // Two agents started together: their sources are made within the same second of the clock, which a
  // clock seed would give both.
  std::unique_ptr<RandomSource> first;
  std::unique_ptr<RandomSource> second;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::time_t before = std::time(nullptr);
    first = std::make_unique<RandomSource>();
    second = std::make_unique<RandomSource>();
    if (std::time(nullptr) == before) {
      break;
    }
  }
  // Eight refresh delays each: equal sequences by chance are as likely as 840^-8.
  EXPECT_NE(Draws(*first, 840, 8), Draws(*second, 840, 8));
}

TEST(RandomSourceTest, DrawsCoverTheirWholeRangeAndNoMore) {
  struct Case {
    const char* name;
    std::int64_t bound;
    std::int64_t highest;
  };
  const std::vector<Case> cases = {
      {"no range", 0, 0},   {"a negative bound", -5, 0},     {"one value", 1, 0},
      {"two values", 2, 1}, {"the refresh delay", 840, 839},
  };
  RandomSource source;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Enough draws that missing either end of 840 values has odds below 1e-20.
    const std::vector<std::int64_t> draws = Draws(source, c.bound, 40000);
    EXPECT_EQ(*std::min_element(draws.begin(), draws.end()), 0);
    EXPECT_EQ(*std::max_element(draws.begin(), draws.end()), c.highest);
  }
}

TEST(RandomSourceTest, StretchedPauseLiesBetweenThePauseAndHalfAsMuchAgain) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds longest;
  };
  const std::vector<Case> cases = {
      {"the reconnect pause", 10s, 15s},          {"an odd number of milliseconds", 3ms, 4ms},
      {"too short to stretch", 1ms, 1ms},         {"none", 0ms, 0ms},
      {"a negative pause is kept", -10ms, -10ms},
  };
  RandomSource source;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds shortest = c.longest;
    std::chrono::milliseconds longest = c.pause;
    for (int i = 0; i < 2000; ++i) {
      const std::chrono::milliseconds stretched = source.Stretch(c.pause);
      shortest = std::min(shortest, stretched);
      longest = std::max(longest, stretched);
    }
    // Both ends are reached (for 10 s within 1 % of them, each missed with odds of 0.99^2000).
    const std::chrono::milliseconds margin = (c.longest - c.pause) / 100;
    EXPECT_GE(shortest, c.pause);
    EXPECT_LE(shortest, c.pause + margin);
    EXPECT_LE(longest, c.longest);
    EXPECT_GE(longest, c.longest - margin);
  }
}

}  // namespace
}  // namespace qxagent
