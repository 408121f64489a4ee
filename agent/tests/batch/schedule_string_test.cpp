/*
 * Checks the schedule text parser, its formatter and the weekday helpers, first with tables of
 * exact cases and then with random edits of valid texts. A refused text is matched to one error
 * code, an accepted one to a full record and to the normal form that the formatter writes for it.
 * The expected records come from small builders that start at a default record and set what the
 * row names. Accepted records are formatted and parsed again, so a change to the grammar on one
 * side alone shows up here.
 */
#include "batch/schedule_string.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/qx_error.h"

namespace qxagent {
namespace {

// Passed as the second argument of each parse; an enabled record must return it from
// GetEffectiveFrom, a disabled one returns a default Timestamp instead.
const Timestamp kFrom(1714550400);  // 2024-05-01 08:00:00, any valid time will do

// The codes a refused text may carry.
const std::set<int> kScheduleCodes = {1328, 1330, 1331, 1332, 1333, 1335, 1336, 1337,
                                      1338, 1339, 1340, 1341, 1342, 1343, 1344};

// "ENABLED WEEKLY:Mon,Tue,... AT:09-00-00" with `extra_days` days after Monday: 30 + 4 * extra_days
// characters.
std::string LongWeeklyText(int extra_days) {
  // The fixed head has 18 characters and the AT part 12, which makes the 30 of the formula above.
  std::string text = "ENABLED WEEKLY:Mon";
  // The same day is repeated because only the length matters: a repeated day sets a flag that is
  // already set. 248 extra days give 1022 characters and are accepted, 249 give 1026 and are
  // refused, so the limit must stay between those two sizes for the tables to hold.
  for (int i = 0; i < extra_days; ++i) {
    text += ",Tue";
  }
  return text + " AT:09-00-00";
}

// A text may break several rules at once, and only the first check that fails decides the code.
// The order is the grammar, the schedule part with its own date, AT, DATE, and last the date that
// ONCE and EVERY need. So ONCE:1500-13-40 with AT:25-61-61 gives 1331 for the year, although its
// month, day, hour, minute and second are out of range too.
TEST(ScheduleTextTest, RefusesTextsWithTheCodeOfTheFirstFailingCheck) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that the rows with a NUL keep it. They pass the
    // length 31 explicitly; without it the text would end at the NUL, and the first of them would
    // become a valid schedule.
    std::string text;
    int code;
  };
  // A number too large for an int counts as a grammar error, 1328, while one that fits but lies
  // outside its range gets the code of its field: MONTHLY:4294967297 gives 1328, MONTHLY:32 gives
  // 1343.
  const Case cases[] = {
      // Not the grammar.
      {"empty", "", 1328},
      {"blank before", " ENABLED WEEKLY:Mon AT:09-00-00", 1328},
      {"blank after", "ENABLED WEEKLY:Mon AT:09-00-00 ", 1328},
      {"line feed after", "ENABLED WEEKLY:Mon AT:09-00-00\n", 1328},
      {"two blanks", "ENABLED  WEEKLY:Mon AT:09-00-00", 1328},
      {"lower-case state", "enabled WEEKLY:Mon AT:09-00-00", 1328},
      {"lower-case day", "ENABLED WEEKLY:mon AT:09-00-00", 1328},
      {"blank in the day list", "ENABLED WEEKLY:Mon, Tue AT:09-00-00", 1328},
      {"one-digit hour", "ENABLED WEEKLY:Mon AT:9-00-00", 1328},
      {"one-digit DATE month", "ENABLED WEEKLY:Mon AT:09-00-00 DATE:2024-1-05", 1328},
      {"Arabic-Indic digits", "ENABLED EVERY:\u0661\u0665 AT:09-00-00 DATE:2024-01-01", 1328},
      {"NUL at the end", std::string("ENABLED WEEKLY:Mon AT:09-00-00\0", 31), 1328},
      {"NUL inside", std::string("ENABLED WEEKLY:Mon\0 AT:09-00-00", 31), 1328},
      {"DISABLED and something else", "DISABLED x", 1328},
      {"schedule without AT", "ENABLED WEEKLY:Mon", 1328},
      {"EVERY beyond an int", "ENABLED EVERY:99999999999 AT:08-00-00 DATE:2024-01-01", 1328},
      {"EVERY one past the largest int", "ENABLED EVERY:2147483648 AT:08-00-00 DATE:2024-01-01", 1328},
      {"MONTHLY that would wrap to 1", "ENABLED MONTHLY:4294967297 AT:08-00-00", 1328},
      {"MONTHLYWEEK beyond an int", "ENABLED MONTHLYWEEK:99999999999:Mon AT:08-00-00", 1328},
      {"matching list one step over the length limit", LongWeeklyText(249), 1328},
      {"200 000 characters", LongWeeklyText(49993), 1328},
      // The schedule.
      {"ENABLED alone", "ENABLED", 1338},
      {"EVERY 0", "ENABLED EVERY:0 AT:08-00-00 DATE:2024-01-01", 1330},
      {"ONCE year", "ENABLED ONCE:1599-12-31 AT:10-00-00", 1331},
      {"ONCE month 0", "ENABLED ONCE:2024-00-10 AT:10-00-00", 1332},
      {"ONCE month 13", "ENABLED ONCE:2024-13-10 AT:10-00-00", 1332},
      {"ONCE April 31", "ENABLED ONCE:2024-04-31 AT:10-00-00", 1333},
      {"ONCE February 29 of a common year", "ENABLED ONCE:2023-02-29 AT:10-00-00", 1333},
      {"ONCE February 29 of 2100", "ENABLED ONCE:2100-02-29 AT:10-00-00", 1333},
      {"MONTHLY 0", "ENABLED MONTHLY:0 AT:08-00-00", 1343},
      {"MONTHLY 32", "ENABLED MONTHLY:32 AT:08-00-00", 1343},
      {"MONTHLYWEEK 0", "ENABLED MONTHLYWEEK:0:Mon AT:08-00-00", 1344},
      {"MONTHLYWEEK 5", "ENABLED MONTHLYWEEK:5:Mon AT:08-00-00", 1344},
      // AT.
      {"hour 24", "ENABLED WEEKLY:Mon AT:24-00-00", 1335},
      {"minute 60", "ENABLED WEEKLY:Mon AT:23-60-00", 1336},
      {"second 60", "ENABLED WEEKLY:Mon AT:23-59-60", 1337},
      // DATE.
      {"DATE year", "ENABLED WEEKLY:Mon AT:09-00-00 DATE:1599-01-01", 1340},
      {"DATE month", "ENABLED WEEKLY:Mon AT:09-00-00 DATE:2024-13-01", 1341},
      {"DATE day", "ENABLED MONTHLY:5 AT:09-00-00 DATE:2024-02-30", 1342},
      {"DATE February 29 of 2100", "ENABLED EVERY:5 AT:09-00-00 DATE:2100-02-29", 1342},
      // Missing dates.
      {"ONCE without a date", "ENABLED ONCE AT:10-00-00", 1339},
      {"EVERY without a date", "ENABLED EVERY:15 AT:08-00-00", 1339},
      // The order of the checks.
      {"ONCE's date before AT and DATE", "ENABLED ONCE:1500-13-40 AT:25-61-61 DATE:1500-13-40", 1331},
      {"MONTHLY before AT", "ENABLED MONTHLY:40 AT:25-00-00", 1343},
      {"EVERY passes, then AT", "ENABLED EVERY:5 AT:25-00-00", 1335},
      {"ONCE's own date checked although DATE replaces it",
       "ENABLED ONCE:1500-01-01 AT:10-00-00 DATE:2024-01-01", 1331},
      {"AT before DATE", "ENABLED ONCE:2024-01-01 AT:25-00-00 DATE:1500-01-01", 1335},
      {"DATE before the missing-date check", "ENABLED EVERY:15 AT:08-00-00 DATE:1500-01-01", 1340},
      {"hour before minute", "ENABLED WEEKLY:Mon AT:24-60-60", 1335},
      {"DATE year before month", "ENABLED WEEKLY:Mon AT:09-00-00 DATE:1500-13-40", 1340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_QX_ERROR(ParseBatchSchedule(c.text, kFrom), c.code);
  }
}

// Builds the record expected from an enabled text. A text without any date leaves the date at its
// default, and day flags are added by the two helpers below.
BatchSchedule Enabled(BatchScheduleType type, int parameter, TimeOfDay at, Date date = {}) {
  BatchSchedule schedule;
  schedule.enabled = true;
  schedule.type = type;
  schedule.parameter = parameter;
  schedule.timeOfDay = at;
  schedule.date = date;
  schedule.effectiveFrom = kFrom;
  return schedule;
}

// Days are indexes from 0 for Sunday to 6 for Saturday; a value outside that range would write
// past the seven flags. The schedule is taken by value, so the caller's record stays unchanged.
BatchSchedule WithDays(BatchSchedule schedule, std::initializer_list<int> days) {
  for (const int day : days) {
    schedule.weekdays[day] = true;
  }
  return schedule;
}

// A MONTHLYWEEK record holds its day twice, as a number and as a flag. MONTHLYWEEK:2:Tue therefore
// expects parameter 2, weekday 2 and the flag at index 2.
BatchSchedule OnWeekday(BatchSchedule schedule, int day) {
  schedule.weekday = day;
  return WithDays(schedule, {day});
}

// Formatting gives one normal form for texts that mean the same: leading zeros go, days are sorted
// from Sunday without repeats, and the date of ONCE moves to DATE. When ONCE has both dates, DATE
// wins. After DISABLED the rest must still fit the grammar, but its values are not checked or
// kept, so even AT:99-99-99 gives the default record.
TEST(ScheduleTextTest, AcceptedTextsGiveTheirFieldsAndFormatBackIntoTheGrammar) {
  struct Case {
    std::string text;
    BatchSchedule schedule;
    std::string formatted;
  };
  const Case cases[] = {
      {"DISABLED", BatchSchedule(), "DISABLED"},
      {"DISABLED EVERY:0 AT:99-99-99", BatchSchedule(), "DISABLED"},
      {"DISABLED EVERY:99999999999 AT:00-00-00 DATE:0000-99-99", BatchSchedule(), "DISABLED"},
      {"ENABLED ONCE:2024-02-29 AT:10-00-00", Enabled(kScheduleOnce, 0, {10, 0, 0}, {2024, 2, 29}),
       "ENABLED ONCE AT:10-00-00 DATE:2024-02-29"},
      {"ENABLED ONCE:2000-02-29 AT:10-00-00", Enabled(kScheduleOnce, 0, {10, 0, 0}, {2000, 2, 29}),
       "ENABLED ONCE AT:10-00-00 DATE:2000-02-29"},
      {"ENABLED ONCE:2024-05-01 AT:10-00-00 DATE:2024-06-01",
       Enabled(kScheduleOnce, 0, {10, 0, 0}, {2024, 6, 1}), "ENABLED ONCE AT:10-00-00 DATE:2024-06-01"},
      {"ENABLED ONCE AT:23-59-59 DATE:1600-01-01", Enabled(kScheduleOnce, 0, {23, 59, 59}, {1600, 1, 1}),
       "ENABLED ONCE AT:23-59-59 DATE:1600-01-01"},
      {"ENABLED EVERY:0015 AT:08-05-09 DATE:2024-01-01", Enabled(kScheduleEvery, 15, {8, 5, 9}, {2024, 1, 1}),
       "ENABLED EVERY:15 AT:08-05-09 DATE:2024-01-01"},
      {"ENABLED EVERY:2147483647 AT:00-00-00 DATE:2024-01-01",
       Enabled(kScheduleEvery, 2147483647, {0, 0, 0}, {2024, 1, 1}),
       "ENABLED EVERY:2147483647 AT:00-00-00 DATE:2024-01-01"},
      {"ENABLED MONTHLY:31 AT:08-00-00", Enabled(kScheduleMonthly, 31, {8, 0, 0}),
       "ENABLED MONTHLY:31 AT:08-00-00"},
      {"ENABLED MONTHLY:01 AT:08-00-00 DATE:2024-03-05",
       Enabled(kScheduleMonthly, 1, {8, 0, 0}, {2024, 3, 5}),
       "ENABLED MONTHLY:1 AT:08-00-00 DATE:2024-03-05"},
      {"ENABLED MONTHLYWEEK:2:Tue AT:18-30-00", OnWeekday(Enabled(kScheduleMonthlyWeek, 2, {18, 30, 0}), 2),
       "ENABLED MONTHLYWEEK:2:Tue AT:18-30-00"},
      {"ENABLED MONTHLYWEEK:4:Sat AT:00-00-00", OnWeekday(Enabled(kScheduleMonthlyWeek, 4, {0, 0, 0}), 6),
       "ENABLED MONTHLYWEEK:4:Sat AT:00-00-00"},
      {"ENABLED MONTHLYWEEK:1:Sun AT:00-00-00", OnWeekday(Enabled(kScheduleMonthlyWeek, 1, {0, 0, 0}), 0),
       "ENABLED MONTHLYWEEK:1:Sun AT:00-00-00"},
      {"ENABLED WEEKLY:Fri,Mon,Fri AT:08-00-00", WithDays(Enabled(kScheduleWeekly, 0, {8, 0, 0}), {1, 5}),
       "ENABLED WEEKLY:Mon,Fri AT:08-00-00"},
      {"ENABLED WEEKLY:Sat,Fri,Thu,Wed,Tue,Mon,Sun AT:07-00-00 DATE:2024-12-31",
       WithDays(Enabled(kScheduleWeekly, 0, {7, 0, 0}, {2024, 12, 31}), {0, 1, 2, 3, 4, 5, 6}),
       "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:07-00-00 DATE:2024-12-31"},
      {LongWeeklyText(248), WithDays(Enabled(kScheduleWeekly, 0, {9, 0, 0}), {1, 2}),
       "ENABLED WEEKLY:Mon,Tue AT:09-00-00"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because the longest row has 1022 and would flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 80));
    const BatchSchedule parsed = ParseBatchSchedule(c.text, kFrom);
    EXPECT_EQ(parsed, c.schedule) << FormatBatchSchedule(parsed);
    EXPECT_EQ(FormatBatchSchedule(parsed), c.formatted);
    // The formatted text often differs from the input, so this shows that the normal form is
    // itself accepted and loses nothing.
    EXPECT_EQ(ParseBatchSchedule(FormatBatchSchedule(parsed), kFrom), parsed);
    EXPECT_EQ(parsed.GetEffectiveFrom(), parsed.enabled ? kFrom : Timestamp());
  }
}

TEST(ScheduleTextTest, TextsUpToTheLengthLimitAreReadAndLongerOnesAreRefused) {
  // The longest day list within the limit: its regex match recurses once per day.
  ASSERT_EQ(LongWeeklyText(248).size(), 1022u);
  EXPECT_EQ(ParseBatchSchedule(LongWeeklyText(248), kFrom).type, kScheduleWeekly);
  // Leading zeros fill a text up to the limit exactly; one more makes it too long, though its number
  // would still fit.
  const std::string head = "ENABLED EVERY:";
  // The 5 sits at the start of the tail, so zeros put before it lengthen the text without changing
  // the number.
  const std::string tail = "5 AT:09-00-00 DATE:2024-01-01";
  const std::string at_limit =
      head + std::string(kMaxScheduleTextLength - head.size() - tail.size(), '0') + tail;
  ASSERT_EQ(at_limit.size(), kMaxScheduleTextLength);
  EXPECT_EQ(ParseBatchSchedule(at_limit, kFrom).parameter, 5);
  // Inserts one more zero right after the colon, which makes the text one character longer than
  // the limit.
  EXPECT_QX_ERROR(ParseBatchSchedule(head + "0" + at_limit.substr(head.size()), kFrom), 1328);
}

// Whatever the server sends, parsing ends in a record that formats back to itself, or in a schedule code:
// never another exception, a crash or a hang.
TEST(ScheduleTextTest, MutatedTextsParseIntoStableRecordsOrRaiseAScheduleCode) {
  const std::vector<std::string> seeds = {
      "ENABLED ONCE:2024-05-01 AT:10-00-00 DATE:2024-06-01",
      "ENABLED EVERY:15 AT:08-00-00 DATE:2024-01-01",
      "ENABLED MONTHLY:31 AT:23-00-00",
      "ENABLED MONTHLYWEEK:2:Wed AT:09-00-00 DATE:2024-02-29",
      "ENABLED WEEKLY:Mon,Wed,Fri AT:09-30-00",
      "DISABLED WEEKLY:Sun AT:00-00-00",
  };
  // Holds the digits, separators and many letters of the grammar, so that edits often stay close
  // to a valid text, plus control characters and two bytes outside ASCII.
  const std::string alphabet = "0123456789:-, ENABLEDISONCEVRYMTHWKLATSunoeduhrai\n\t\x80\xff";
  // The fixed seed repeats the same engine output on each run. The distribution below is left to
  // the standard library, however, so another library may produce other texts and other counts.
  std::mt19937 engine(8101);
  // Returns an index from 0 to size - 1. The size must not be zero, since size - 1 would then wrap
  // to the largest value.
  const auto pick = [&engine](std::size_t size) {
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(engine);
  };
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    // Makes one to three edits. Erasing can empty the text, and the loop then stops before an
    // index is picked from it.
    for (std::size_t edits = 1 + pick(3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = pick(text.size());
      switch (pick(5)) {
        case 0:
          text[at] = alphabet[pick(alphabet.size())];
          break;
        case 4:
          // Most often lands on a digit: numbers out of their ranges, and dates that do not exist.
          if (text[at] >= '0' && text[at] <= '9') {
            text[at] = static_cast<char>('0' + pick(10));
          }
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        default:
          // Repeats up to six characters in place, fewer near the end of the text. Four characters
          // taken at the first comma of "Mon,Wed" give "Mon,Wed,Wed".
          text.insert(at, text.substr(at, 1 + pick(6)));
          break;
      }
    }
    SCOPED_TRACE(text);
    try {
      const BatchSchedule parsed = ParseBatchSchedule(text, kFrom);
      EXPECT_EQ(ParseBatchSchedule(FormatBatchSchedule(parsed), kFrom), parsed);
      ++accepted;
    } catch (const qxerrors::quorvex_error& error) {
      // Only the project's own error type is caught; any other exception leaves the test body and
      // fails the test.
      EXPECT_TRUE(kScheduleCodes.count(error.GetCode()) == 1) << error.GetCode();
      ++refused;
    }
  }
  // Both outcomes must be common, or the mutations test nothing.
  EXPECT_GT(accepted, 200);
  EXPECT_GT(refused, 200);
}

// This list reader is more lenient than the schedule grammar, which refuses "mon" and blanks. An
// item counts only if it is exactly a three-letter day name: in "Mon, Tue,wednesday,xyz" the blank
// before Tue and the full name make those items unknown, and Monday alone is set.
TEST(ScheduleWeekdayTest, ParseWeekdaySetsTheNamedDaysInAnyCaseAndIgnoresTheRest) {
  struct Case {
    const char* list;
    std::array<bool, 7> days;
  };
  const Case cases[] = {
      {"mon,FRI", {false, true, false, false, false, true, false}},
      {",,sun,,Sat,", {true, false, false, false, false, false, true}},
      {"Mon, Tue,wednesday,xyz", {false, true, false, false, false, false, false}},
      {"tue,tue,TUE", {false, false, true, false, false, false, false}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    BatchSchedule schedule;
    // Starts with all days set, so the comparison also proves that parsing clears the days the
    // list does not name, even for an empty list.
    schedule.weekdays.fill(true);
    schedule.ParseWeekday(c.list);
    EXPECT_EQ(schedule.weekdays, c.days);
  }
  // Flags 0, 3 and 6 are set, and the names come out in index order from Sunday.
  EXPECT_EQ(FormatWeekdays({true, false, false, true, false, false, true}), "Sun,Wed,Sat");
  EXPECT_EQ(FormatWeekdays({}), "");
}

// Both ends belong to the range: 30 days of 24 hours of 60 minutes are 43200.
TEST(ScheduleWeekdayTest, MinutesInRangeAreOneMinuteToThirtyDays) {
  EXPECT_FALSE(BatchSchedule::IsMinutesInRange(-1));
  EXPECT_FALSE(BatchSchedule::IsMinutesInRange(0));
  EXPECT_TRUE(BatchSchedule::IsMinutesInRange(1));
  EXPECT_TRUE(BatchSchedule::IsMinutesInRange(43200));
  EXPECT_FALSE(BatchSchedule::IsMinutesInRange(43201));
}

}  // namespace
}  // namespace qxagent
