/*
 * Checks the calculation that decides when a rule runs and the text it is fed from. ReadRulePeriod
 * reads the period and ReadPreviousStart the last start out of a rule's state, and IsRuleDue
 * compares their sum with the current time. MakeRuleState writes the state that ReadPreviousStart
 * reads back. Each test is mostly a table of inputs, weighted towards the limits of the integer
 * types.
 */
#include "datasources/rule_schedule.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "foundation/json/json.h"

namespace qxagent {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(RuleScheduleTest, RuleIsDueFromPreviousStartPlusPeriodOrWhenTheClockWentBack) {
  struct Case {
    const char* name;
    std::int64_t previous;
    std::int64_t period;
    std::int64_t now;
    bool forced;
    bool due;
  };
  // A rule is due when forced, when now is before the previous start, or when now has reached
  // previous plus period: 1000 + 60 is due at 1060 but not at 1059. The sum is clamped instead of
  // overflowing, so kMax - 10 + 60 becomes kMax, reached at kMax but not at kMax - 5. With INT_MAX
  // the sum passes 32 bits and needs 64-bit arithmetic.
  const Case cases[] = {
      {"never started", 0, 60, 1700000000, false, true},
      {"one second early", 1000, 60, 1059, false, false},
      {"exactly one period later", 1000, 60, 1060, false, true},
      {"long after", 1000, 60, 99999, false, true},
      {"period 0 is due at every pass", 1000, 0, 1000, false, true},
      {"forced before its time", 1000, 60, 1001, true, true},
      {"started an hour ahead of now", 1000 + 3600, 60, 1000, false, true},
      {"started one second ahead of now", 1001, 60, 1000, false, true},
      {"negative period", 1000, -5, 1000, false, true},
      {"period of INT_MAX, one second early", 1000, INT_MAX, 1000 + std::int64_t{INT_MAX} - 1, false, false},
      {"period of INT_MAX, on time", 1000, INT_MAX, 1000 + std::int64_t{INT_MAX}, false, true},
      {"sum saturates at the top and is reached there", kMax - 10, 60, kMax, false, true},
      {"sum saturates at the top, not reached", kMax - 10, 60, kMax - 5, false, false},
      {"previous at the top, now below it", kMax, 60, kMax - 1, false, true},
      {"sum saturates at the bottom", kMin, -60, kMin, false, true},
      {"previous at the bottom", kMin, INT_MAX, 0, false, true},
      {"now at the bottom, previous 0", 0, 60, kMin, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRuleDue(c.previous, c.period, c.now, c.forced), c.due);
  }
}

TEST(RuleScheduleTest, ReadsThePeriodAsStoiDoes) {
  struct Case {
    const char* text;
    std::optional<int> period;
  };
  // Leading blanks and a sign are accepted and reading stops at the first non-digit, so "60abc"
  // gives 60. Where std::stoi would throw, for no digits or a value outside int, the result is
  // nullopt.
  const Case cases[] = {
      {"60", 60},
      {"0", 0},
      {" \t60", 60},
      {"+5", 5},
      {"-5", -5},
      {"60abc", 60},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"99999999999", std::nullopt},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadRulePeriod(c.text), c.period);
  }
}

TEST(RuleScheduleTest, ReadsThePreviousStartAsAtollWouldWithoutOverflow) {
  struct Case {
    const char* state;
    std::int64_t previous;
  };
  // Only a string is read: the same number stored as a JSON number gives 0, like a missing member
  // or text without digits. Values beyond 64 bits are clamped, so one past kMax still reads as
  // kMax.
  const Case cases[] = {
      {R"({"previous_start": "1700000000"})", 1700000000},
      {R"({"previous_start": "  -7x"})", -7},
      {R"({"previous_start": "+42"})", 42},
      {R"({"previous_start": "abc"})", 0},
      {R"({"previous_start": ""})", 0},
      {R"({"previous_start": 1700000000})", 0},
      {R"({})", 0},
      {R"(null)", 0},
      {R"({"previous_start": "9223372036854775807"})", kMax},
      {R"({"previous_start": "9223372036854775808"})", kMax},
      {R"({"previous_start": "99999999999999999999"})", kMax},
      {R"({"previous_start": "-9223372036854775808"})", kMin},
      {R"({"previous_start": "-99999999999999999999"})", kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(ReadPreviousStart(Json::parse(c.state)), c.previous);
  }
  EXPECT_EQ(MakeRuleState(1700000000).dump(), R"({"previous_start": "1700000000"})");
  // The lowest value must survive the round trip although its magnitude is one more than kMax can
  // hold.
  EXPECT_EQ(ReadPreviousStart(MakeRuleState(kMin)), kMin);
}

}  // namespace
}  // namespace qxagent
