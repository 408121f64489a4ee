/*
 * Checks how sizes and times become text, and how a file's write time becomes a time_t. FormatTm
 * gets its fields ready made, while FormatTime starts from seconds since the epoch and breaks them
 * down in UTC. The same moment, 1714571112 or 2024/05/01 13:45:12, serves both.
 */
#include "foundation/text/size_time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace qxagent {
namespace {

TEST(FormatSizeTest, DividesBy1024AndRoundsUpToOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  // 1025 / 1024 is just above 1 and rounds up to 1.1. 1048575 / 1024 is just below 1024 and rounds
  // up to it, yet stays in KB: the rounded value does not move on to the next unit.
  const Case cases[] = {
      {0, "0 bytes (0)"},
      {500, "500 bytes (500)"},
      {1023, "1023 bytes (1023)"},
      {1024, "1 KB (1024)"},
      {1025, "1.1 KB (1025)"},
      {1536, "1.5 KB (1536)"},
      {1048575, "1024 KB (1048575)"},
      {104857600, "100 MB (104857600)"},
      {4294967296, "4 GB (4294967296)"},
      {18446744073709551615ull, "16 EB (18446744073709551615)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatSize(c.bytes), c.text);
  }
}

// tm_year counts from 1900 and tm_mon from 0, so 124 and 4 mean May 2024. The weekday and day of
// the year stay 0 and do not fit the date, so patterns used with this value should not print them.
std::tm ValidTm() {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 12;
  return tm;
}

TEST(FormatTmTest, GivesEmptyTextForAFieldOutOfRange) {
  struct Case {
    const char* name;
    // The pointer to member lets each row spoil one field of an otherwise valid time.
    int std::tm::*field;
    int value;
  };
  const Case cases[] = {
      {"second -1", &std::tm::tm_sec, -1}, {"second 61", &std::tm::tm_sec, 61},
      {"minute 60", &std::tm::tm_min, 60}, {"hour 24", &std::tm::tm_hour, 24},
      {"hour -1", &std::tm::tm_hour, -1},  {"day 0", &std::tm::tm_mday, 0},
      {"day 32", &std::tm::tm_mday, 32},   {"month 12", &std::tm::tm_mon, 12},
      {"month -1", &std::tm::tm_mon, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::tm tm = ValidTm();
    tm.*c.field = c.value;
    EXPECT_EQ(FormatTm(tm, "%Y/%m/%d %H:%M:%S"), "");
  }
  std::tm leap_second = ValidTm();
  // 60 is the highest second accepted, for a leap second; 61 is refused above.
  leap_second.tm_sec = 60;
  EXPECT_EQ(FormatTm(leap_second, "%H:%M:%S"), "13:45:60");
}

TEST(FormatTmTest, GrowsItsBufferForOutputLongerThanThePattern) {
  EXPECT_EQ(FormatTm(ValidTm(), "%Y/%m/%d %H:%M:%S"), "2024/05/01 13:45:12");
  EXPECT_EQ(FormatTm(ValidTm(), "%F"), "2024-05-01");
  // Each "%F" is two characters of pattern and ten of output, so 20 characters grow to 100.
  const std::string long_output = FormatTm(ValidTm(), "%F%F%F%F%F%F%F%F%F%F");
  EXPECT_EQ(long_output.size(), 100u);
}

TEST(FormatTmTest, ReturnsEmptyTextForPatternsWithoutOutput) {
  EXPECT_EQ(FormatTm(ValidTm(), ""), "");
  // With the daylight-saving flag unknown "%z" writes nothing: strftime answers 0 however large the
  // buffer grows.
  std::tm unknown_zone = ValidTm();
  unknown_zone.tm_isdst = -1;
  EXPECT_EQ(FormatTm(unknown_zone, "%z"), "");
  EXPECT_EQ(FormatTm(unknown_zone, "%z%z%z"), "");
}

TEST(FormatTimeTest, BreaksDownInUtc) {
  EXPECT_EQ(FormatTime(0, "%Y/%m/%d %H:%M:%S"), "1970/01/01 00:00:00");
  EXPECT_EQ(FormatTime(1714571112, "%Y/%m/%d %H:%M:%S"), "2024/05/01 13:45:12");
}

TEST(FileTimeToTimeTTest, GivesTheWholeSecondsOfTheFileTime) {
  qxtest::TempDir dir;
  const auto file = dir.Write("f", "x");
  using namespace std::chrono;
  // The 999 milliseconds tell cutting from rounding, which would give 1714571113.
  const sys_time<nanoseconds> written = sys_seconds(seconds(1714571112)) + milliseconds(999);
  std::filesystem::last_write_time(file, file_clock::from_sys(written));
  EXPECT_EQ(FileTimeToTimeT(std::filesystem::last_write_time(file)), 1714571112);
}

}  // namespace
}  // namespace qxagent
