#include "foundation/time/clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "foundation/time/date_time.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A component reads its wall clock and keeps the reading in the unit of its files and messages: every unit
// is cut to its whole count, as NowSeconds cuts the real clock, and a time a test sets in seconds or
// milliseconds reads back as set.
TEST(ClocksTest, ReadingsAreCutToWholeUnitsAndReadBackAsSet) {
  struct Case {
    const char* name;
    system_clock::time_point time;
    std::int64_t seconds;
    long long milliseconds;
  };
  const Case cases[] = {
      {"the epoch", system_clock::time_point{}, 0, 0},
      {"a whole second", system_clock::time_point(1700000000s), 1700000000, 1700000000000},
      {"a microsecond before the next millisecond", system_clock::time_point(1700000000s + 1999us),
       1700000000, 1700000000001},
      {"a nanosecond before the next second",
       system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(1700000001s - 1ns)),
       1700000000, 1700000000999},
      {"beyond 2038", system_clock::time_point(4102444800s + 500ms), 4102444800, 4102444800500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToTimestamp(c.time), Timestamp(c.seconds));
    EXPECT_EQ(ToTimeT(c.time), static_cast<std::time_t>(c.seconds));
    EXPECT_EQ(ToMilliseconds(c.time), c.milliseconds);
    EXPECT_EQ(ToTimestamp(ToWallTime(Timestamp(c.seconds))), Timestamp(c.seconds));
    EXPECT_EQ(ToMilliseconds(MillisecondsToWallTime(c.milliseconds)), c.milliseconds);
  }
}

TEST(ClocksTest, RealWallClockInSecondsIsNowSeconds) {
  const WallClock clock = system_clock::now;
  const Timestamp before = NowSeconds();
  const Timestamp read = ToTimestamp(clock());
  const Timestamp after = NowSeconds();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
}

}  // namespace
}  // namespace qxagent
