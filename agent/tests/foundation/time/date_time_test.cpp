/*
 * Checks the conversions between Unix seconds, calendar fields, text and local time, in large part
 * against python3, which works out the expected answers on its own. Such a test usually writes its
 * inputs as lines, hands them with a script to PythonLines, asserts that as many lines came back,
 * and walks both lists in step. Edge cases stand in tables with their results written out. Tests
 * that set a time zone use the TimeZoneTest fixture, because TZ belongs to the whole process.
 * Local times travel as Timestamps whose UTC reading shows the wall clock.
 */
#include "foundation/time/date_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/time/date_time_internal.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// The last second of the year 9999, the largest time the four-digit forms can hold.
constexpr std::int64_t kLastSecondOf9999 = 253402300799;

// Runs a python3 script over `input` (its standard input) and returns its output lines. python3's own
// calendar and zoneinfo modules are the oracle for the time arithmetic here.
std::vector<std::string> PythonLines(const qxtest::TempDir& dir, const std::string& script,
                                     const std::string& input) {
  // The script goes through a file instead of -c, so the quotes and line breaks in it need no
  // quoting for the shell.
  const auto script_file = dir.Write("oracle.py", script);
  const auto input_file = dir.Write("oracle.in", input);
  const qxtest::ShellResult result =
      qxtest::RunShell(std::string(qxtest::kPython3) + " " + qxtest::ShellQuote(script_file.string()) +
                       " < " + qxtest::ShellQuote(input_file.string()));
  // EXPECT and not ASSERT, because ASSERT can only return from a void function. After a failed run
  // the lines may be too few, so callers check their number before they use an index.
  EXPECT_EQ(result.exit_code, 0) << "python3 failed";
  std::vector<std::string> lines;
  std::istringstream stream(result.output);
  // getline splits at line breaks and gives no empty line after the last one: "a\nb\n" becomes two
  // lines, so the count equals the number of lines printed.
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Sets the process's time zone for one test and restores the previous one afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  TimeZoneTest() {
    // The value is copied, because the pointer from getenv may no longer hold it once SetZone has
    // changed TZ.
    if (const char* value = std::getenv("TZ"); value != nullptr) {
      saved_ = value;
      had_tz_ = true;
    }
  }
  ~TimeZoneTest() override {
    // A TZ that was unset must be removed again and not set to "": unset means the system's zone,
    // while an empty value means UTC. The destructor also runs after a failed ASSERT, so later
    // tests in this process get the old zone back either way.
    if (had_tz_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // setenv changes just the environment; tzset makes the C library take the new zone into use
  // before the test converts anything.
  static void SetZone(const std::string& zone) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }

  qxtest::TempDir dir_;

 private:
  std::string saved_;
  // Tells a TZ that was unset from one that was set to the empty text; saved_ is empty in both
  // cases.
  bool had_tz_ = false;
};

TEST(DateTimeFormatTest, ValuesBelowOneFormatAsZeros) {
  // 0 and everything below it has no date to show. The smallest 64-bit value is in the list
  // because negating it, or subtracting from it, would overflow.
  for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-86400}, INT64_MIN}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(FormatDateTime(Timestamp(seconds)), "0000/00/00 00:00:00");
    EXPECT_EQ(FormatDateTimeForFileName(Timestamp(seconds)), "0000-00-00_00-00-00");
  }
  EXPECT_EQ(FormatDateTime(Timestamp(1)), "1970/01/01 00:00:01");
  EXPECT_EQ(FormatDateTimeForFileName(Timestamp(1)), "1970-01-01_00-00-01");
}

// Two results stand for "no usable time": 0 for a text that is not in the exact form, and -1 for a
// well-formed time before 1970. The first three rows meet at 1709294400, which is 2024/03/01
// 12:00:00: February 2024 has 29 days, so day 30 is March 1, and hour 36 of February 29 is noon of
// the next day. The epoch itself gives 0 and so cannot be told from a malformed text.
TEST(DateTimeParseTest, AcceptsOnlyTheExactFormAndCarriesFieldsOver) {
  struct Case {
    const char* name;
    const char* text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"plain", "2024/03/01 12:00:00", 1709294400},
      {"february 30 carries into march", "2024/02/30 12:00:00", 1709294400},
      {"hour 24 is the next day", "2024/02/29 36:00:00", 1709294400},
      {"month 13 is january of the next year", "2023/13/01 00:00:00", 1704067200},
      {"month 00 is december of the year before", "2024/00/01 00:00:00", 1701388800},
      {"day 00 is the last day of the month before", "2024/03/00 00:00:00", 1709164800},
      {"first second", "1970/01/01 00:00:01", 1},
      {"epoch itself is no time", "1970/01/01 00:00:00", 0},
      {"before 1970", "1969/12/31 23:59:59", -1},
      {"after 2038", "2040/01/01 00:00:00", 2208988800},
      {"last second of 9999", "9999/12/31 23:59:59", kLastSecondOf9999},
      {"trailing blank", "2024/03/01 12:00:00 ", 0},
      {"leading blank", " 2024/03/01 12:00:00", 0},
      {"one-digit month", "2024/3/01 12:00:00", 0},
      {"five-digit year", "12024/03/01 12:00:00", 0},
      {"file-name form", "2024-03-01_12-00-00", 0},
      {"a letter for a digit", "2024/0a/01 12:00:00", 0},
      {"a sign for a digit", "2024/+3/01 12:00:00", 0},
      {"line break after", "2024/03/01 12:00:00\n", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDateTime(c.text).Seconds(), c.expected);
  }
  // The file-name parser carries fields over and reports times before 1970 just as ParseDateTime
  // does; it differs in the separators it asks for.
  EXPECT_EQ(ParseFileNameDateTime("2024-02-30_12-00-00").Seconds(), 1709294400);
  EXPECT_EQ(ParseFileNameDateTime("1969-12-31_23-59-59").Seconds(), -1);
  // Neither parser takes the other's form. The last of these texts is wrong in one character, a
  // blank where the underscore belongs.
  EXPECT_EQ(ParseFileNameDateTime("2024/03/01 12:00:00").Seconds(), 0);
  EXPECT_EQ(ParseFileNameDateTime("2024-03-01_12-00-00 ").Seconds(), 0);
  EXPECT_EQ(ParseFileNameDateTime("2024-03-01 12-00-00").Seconds(), 0);
}

TEST(DateTimeFormatTest, EveryValueUpToYear9999RoundTripsInBothForms) {
  // The fixed seed gives the same values on each run with the same library, so a failure can be
  // repeated.
  std::mt19937_64 engine(20240229);
  // The range starts at 1, since 0 and negative values share one text of zeros and cannot be told
  // apart when read back.
  std::uniform_int_distribution<std::int64_t> any_time(1, kLastSecondOf9999);
  // Edges picked by hand: the last second of the first day and the first of the second, a leap
  // day, both sides of the signed 32-bit limit, and the first second of 2100, a century year
  // without a leap day.
  std::vector<std::int64_t> values = {1,
                                      59,
                                      86399,
                                      86400,
                                      951782400 /* 2000-02-29 */,
                                      2147483647,
                                      2147483648,
                                      4102444800 /* 2100-01-01 */,
                                      kLastSecondOf9999};
  for (int i = 0; i < 2000; ++i) {
    values.push_back(any_time(engine));
  }
  for (const std::int64_t seconds : values) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(ParseDateTime(FormatDateTime(Timestamp(seconds))).Seconds(), seconds);
    EXPECT_EQ(ParseFileNameDateTime(FormatDateTimeForFileName(Timestamp(seconds))).Seconds(), seconds);
  }
}

TEST(DateTimeFormatTest, FormsAndCalendarFieldsAgreeWithPython) {
  qxtest::TempDir dir;
  std::mt19937_64 engine(7);
  std::uniform_int_distribution<std::int64_t> any_time(1, kLastSecondOf9999);
  // 2100 is not a leap year, so the third value is the last second of its February; one second
  // more must be March 1.
  std::vector<std::int64_t> values = {1, 68169600 /* 1972-02-29 */, 4107542399 /* 2100-02-28 23:59:59 */};
  for (int i = 0; i < 300; ++i) {
    values.push_back(any_time(engine));
  }
  std::string input;
  for (const std::int64_t seconds : values) {
    input += std::to_string(seconds) + "\n";
  }
  // Adding a timedelta to a datetime without a zone keeps the zone of the machine out of the
  // expected text.
  const auto expected =
      PythonLines(dir,
                  "import sys, datetime\n"
                  "epoch = datetime.datetime(1970, 1, 1)\n"
                  "for line in sys.stdin:\n"
                  "    t = epoch + datetime.timedelta(seconds=int(line))\n"
                  "    print(t.strftime('%Y/%m/%d %H:%M:%S'), t.strftime('%Y-%m-%d_%H-%M-%S'))\n",
                  input);
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const Timestamp time(values[i]);
    const Date date = GetDate(time);
    const TimeOfDay time_of_day = GetTimeOfDay(time);
    EXPECT_EQ(FormatDateTime(time) + " " + FormatDateTimeForFileName(time), expected[i]);
    // The split fields are checked by putting them together again: if GetDate or GetTimeOfDay were
    // wrong in a field, MakeTimestamp would build another second and the texts would differ.
    EXPECT_EQ(FormatDateTime(MakeTimestamp(date.year, date.month, date.day, time_of_day.hour,
                                           time_of_day.minute, time_of_day.second)),
              FormatDateTime(time));
  }
  // A default Timestamp formats as zeros, yet its fields are those of the epoch; the "no time"
  // reading belongs to the text forms and not to GetDate and GetTimeOfDay.
  EXPECT_EQ(GetDate(Timestamp()), (Date{1970, 1, 1}));
  EXPECT_EQ(GetTimeOfDay(Timestamp()), (TimeOfDay{0, 0, 0}));
}

TEST(MakeTimestampTest, AgreesWithPythonTimegmIncludingCarriedFields) {
  qxtest::TempDir dir;
  std::mt19937 engine(1970);
  // Years stop at 9900 to leave room for the carry: month 40 adds three years, and Python's dates
  // end with 9999.
  std::uniform_int_distribution<int> year(1970, 9900);
  // From here on the ranges reach past both ends of the valid values, so carries go down as well
  // as up and several fields can carry at once.
  std::uniform_int_distribution<int> month(-30, 40);
  std::uniform_int_distribution<int> day(-40, 70);
  std::uniform_int_distribution<int> hour(-30, 50);
  std::uniform_int_distribution<int> minute(-100, 200);
  std::uniform_int_distribution<int> second(-100, 200);
  // Rows around the epoch come first: second -1, month 0 and day 0 of 1970 all land in 1969 and
  // give -1 although the year field passes. Month -11 of 1970 is January 1969. February 29 is real
  // in 2000 and 2400 but becomes March 1 in 2100, and hour -48 goes back two days to December 30,
  // 2023.
  std::vector<std::vector<int>> fields = {
      {1970, 1, 1, 0, 0, 0},      {1970, 1, 1, 0, 0, -1},  {1970, 0, 31, 23, 59, 59}, {1970, 1, 0, 0, 0, 0},
      {2000, 2, 29, 0, 0, 0},     {2100, 2, 29, 0, 0, 0},  {2400, 2, 29, 0, 0, 0},    {2038, 1, 19, 3, 14, 8},
      {9999, 12, 31, 23, 59, 59}, {1970, -11, 1, 0, 0, 0}, {2024, 1, 1, -48, 0, 0},
  };
  for (int i = 0; i < 3000; ++i) {
    fields.push_back(
        {year(engine), month(engine), day(engine), hour(engine), minute(engine), second(engine)});
  }
  std::string input;
  for (const auto& f : fields) {
    for (const int value : f) {
      input += std::to_string(value) + " ";
    }
    input += "\n";
  }
  // Months carry into years with floor division, as MakeTimestamp does; the rest carries in timegm.
  const auto expected = PythonLines(dir,
                                    "import sys, calendar\n"
                                    "for line in sys.stdin:\n"
                                    "    y, mo, d, h, mi, s = map(int, line.split())\n"
                                    "    if y < 1970:\n"
                                    "        print(-1); continue\n"
                                    "    y += (mo - 1) // 12; mo = (mo - 1) % 12 + 1\n"
                                    "    t = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))\n"
                                    "    print(t if t >= 0 else -1)\n",
                                    input);
  // Without this check a script that stopped early would let the loop below read past the end of
  // `expected`.
  ASSERT_EQ(expected.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    SCOPED_TRACE(testing::PrintToString(f));
    EXPECT_EQ(std::to_string(MakeTimestamp(f[0], f[1], f[2], f[3], f[4], f[5]).Seconds()), expected[i]);
  }
}

TEST(MakeTimestampTest, ExtremeFieldsNeitherOverflowNorWrapIntoValidTimes) {
  EXPECT_EQ(MakeTimestamp(1969, 12, 31, 23, 59, 59).Seconds(), -1);
  // Fields this far below zero must give -1 and not a sum that wrapped round to a positive count.
  EXPECT_EQ(MakeTimestamp(INT_MIN, 1, 1, 0, 0, 0).Seconds(), -1);
  EXPECT_EQ(MakeTimestamp(1970, INT_MIN, 1, 0, 0, 0).Seconds(), -1);
  EXPECT_EQ(MakeTimestamp(1970, 1, INT_MIN, 0, 0, 0).Seconds(), -1);
  // INT_MIN hours are already about -7.7e12 seconds, far outside 32 bits, so the three parts have
  // to be widened before they are multiplied and added.
  EXPECT_EQ(MakeTimestamp(1970, 1, 1, INT_MIN, INT_MIN, INT_MIN).Seconds(), -1);
  // Past 2038 in 64 bits: a 32-bit count would have wrapped.
  EXPECT_EQ(MakeTimestamp(2038, 1, 19, 3, 14, 8).Seconds(), 2147483648);
  EXPECT_EQ(MakeTimestamp(1970, 1, 1, 0, 0, INT_MAX).Seconds(), INT_MAX);
  // INT_MAX months add about 179 million years to a year that is itself INT_MAX, so the carried
  // year no longer fits 32 bits. The total, near 7.3e16 seconds, does fit 64 bits. The sign is
  // enough to show that nothing wrapped.
  EXPECT_GT(MakeTimestamp(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX).Seconds(), 0);
}

TEST_F(TimeZoneTest, UtcToLocalAndBackAgreeWithPythonAcrossDaylightSavingChanges) {
  // Instants around the 2024 changes of each zone, plus a few ordinary ones.
  const std::vector<std::string> zones = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                          "Asia/Kolkata", "UTC"};
  std::vector<std::int64_t> instants;
  for (const std::int64_t change : {std::int64_t{1711846800} /* 2024-03-31 01:00 UTC */,
                                    std::int64_t{1729990800} /* 2024-10-27 01:00 UTC */,
                                    std::int64_t{1710054000} /* 2024-03-10 07:00 UTC */,
                                    std::int64_t{1730613600} /* 2024-11-03 06:00 UTC */,
                                    std::int64_t{1712415600} /* 2024-04-06 15:00 UTC */,
                                    std::int64_t{1727965800} /* 2024-10-05 15:30 UTC */}) {
    // Two hours on either side in quarter hours make 17 instants for a change. The step is finer
    // than Lord Howe's shift of half an hour, so instants fall inside that one too.
    for (std::int64_t offset = -7200; offset <= 7200; offset += 900) {
      instants.push_back(change + offset);
    }
  }
  // In New York this instant is still 1969: 1 - 5 * 3600 = -17999. A local count may therefore be
  // negative, and LocalToUtc has to take it back.
  instants.push_back(1);
  instants.push_back(946684800);
  std::string input;
  // Zones outside and instants inside, the same order as in the checking loop below, which finds
  // its answer by counting lines.
  for (const auto& zone : zones) {
    for (const std::int64_t t : instants) {
      input += zone + " " + std::to_string(t) + "\n";
    }
  }
  // Local wall-clock fields of the instant, written as UTC seconds.
  const auto expected =
      PythonLines(dir_,
                  "import sys, datetime, zoneinfo\n"
                  "utc = datetime.timezone.utc\n"
                  "for line in sys.stdin:\n"
                  "    zone, t = line.split()\n"
                  "    local = datetime.datetime.fromtimestamp(int(t), zoneinfo.ZoneInfo(zone))\n"
                  "    print(int(local.replace(tzinfo=utc).timestamp()))\n",
                  input);
  ASSERT_EQ(expected.size(), zones.size() * instants.size());
  std::size_t line = 0;
  for (const auto& zone : zones) {
    SetZone(zone);
    for (const std::int64_t t : instants) {
      SCOPED_TRACE(zone + " " + std::to_string(t));
      // The result holds the digits of the wall clock counted as if they were UTC. At 1711846800
      // Berlin has just gone to UTC+2, so the local count is 1711846800 + 7200 = 1711854000, which
      // reads 03:00.
      const Timestamp local = UtcToLocal(Timestamp(t));
      EXPECT_EQ(std::to_string(local.Seconds()), expected[line++]);
      // Back to the true instant, except in the hour that daylight saving repeats, where the wall clock
      // names two instants and the C library picks one of them.
      const Timestamp back = LocalToUtc(local);
      // In Berlin on 2024-10-27 both 00:15 and 01:15 UTC show 02:15, so the way back from the
      // second may end at the first, 3600 seconds earlier. Such an answer passes if it shows the
      // same wall clock and lies no more than an hour away.
      if (back.Seconds() != t) {
        EXPECT_EQ(UtcToLocal(back), local) << "not the same wall-clock time";
        EXPECT_NE(back.Seconds() - t, 0);
        EXPECT_LE(std::abs(back.Seconds() - t), 3600);
      }
    }
  }
}

TEST_F(TimeZoneTest, LocalToUtcReadsTheFieldsAsLocalTime) {
  // ParseDateTime reads the digits without regard to the zone; LocalToUtc then takes off the
  // offset that was in force on that date, which is why both seasons are tried.
  SetZone("Europe/Berlin");
  // Winter (UTC+1) and summer (UTC+2) noon.
  EXPECT_EQ(LocalToUtc(ParseDateTime("2024/01/15 12:00:00")), ParseDateTime("2024/01/15 11:00:00"));
  EXPECT_EQ(LocalToUtc(ParseDateTime("2024/07/15 12:00:00")), ParseDateTime("2024/07/15 10:00:00"));
  SetZone("Asia/Kolkata");
  // India is 5 hours 30 minutes ahead, so noon becomes 06:30; a correction in whole hours would
  // miss it.
  EXPECT_EQ(LocalToUtc(ParseDateTime("2024/07/15 12:00:00")), ParseDateTime("2024/07/15 06:30:00"));
}

// Wall-clock times around every change of offset in 2024, as python's zoneinfo reads them with fold=0: a
// repeated time is its first instant, a skipped one is read with the offset of before the change. The
// answer must not depend on what the C library was asked before (mktime keeps a guess between calls).
TEST_F(TimeZoneTest, LocalToUtcReadsRepeatedAndSkippedTimesAsFoldZeroWhateverCameBefore) {
  // The script walks 2024 in quarter hours, stops where the offset at t differs from that at t +
  // 900, and prints 17 wall times around the change. In Berlin in March t is 00:45 UTC, so k = 0
  // is 01:45 on the wall. k = 1 is 02:00, which the clocks skip: read with the old UTC+1 it is
  // 01:00 UTC, the moment of the change.
  const auto lines = PythonLines(
      dir_,
      "import sys, datetime, zoneinfo\n"
      "utc = datetime.timezone.utc\n"
      "epoch = datetime.datetime(1970, 1, 1)\n"
      "for zone in sys.stdin.read().split():\n"
      "    tz = zoneinfo.ZoneInfo(zone)\n"
      "    def offset(t):\n"
      "        return int(datetime.datetime.fromtimestamp(t, tz).utcoffset().total_seconds())\n"
      "    start = int(datetime.datetime(2024, 1, 1, tzinfo=utc).timestamp())\n"
      "    for t in range(start, start + 366 * 86400, 900):\n"
      "        if offset(t) == offset(t + 900):\n"
      "            continue\n"
      "        for k in range(-8, 9):\n"
      "            wall = t + offset(t) + k * 900\n"
      "            moment = epoch + datetime.timedelta(seconds=wall)\n"
      "            instant = moment.replace(tzinfo=tz, fold=0).timestamp()\n"
      "            print(zone, wall, int(instant))\n",
      "Europe/Berlin Europe/Dublin America/New_York Australia/Lord_Howe America/Santiago Africa/Casablanca\n");
  // A change gives 17 lines, so more than 100 lines takes at least six changes. With no output the
  // loop below would check nothing and still pass.
  ASSERT_GT(lines.size(), 100u);
  std::string current_zone;
  bool summer = false;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string zone;
    std::int64_t wall = 0;
    std::int64_t expected = 0;
    fields >> zone >> wall >> expected;
    // The script prints zone by zone, so the zone is set once for a run of lines.
    if (zone != current_zone) {
      SetZone(zone);
      current_zone = zone;
    }
    SCOPED_TRACE(zone + " " + FormatDateTime(Timestamp(wall)));
    // Leave mktime a guess of summer or of winter time before each conversion.
    std::tm guess{};
    // tm_year counts from 1900 and tm_mon from 0: these are the 15th of July or January 2024.
    guess.tm_year = 124;
    guess.tm_mon = summer ? 6 : 0;
    guess.tm_mday = 15;
    guess.tm_isdst = summer ? 1 : 0;
    (void)std::mktime(&guess);
    // The guess alternates from line to line, so neighbouring wall times are converted after
    // different earlier calls.
    summer = !summer;
    EXPECT_EQ(LocalToUtc(Timestamp(wall)).Seconds(), expected);
  }
}

// The zone can change while the agent runs (an administrator picks another one). The C library reads
// the zone again only when told to; both directions must follow the change at once and agree.
TEST_F(TimeZoneTest, ConversionsFollowAZoneChangedWhileRunning) {
  SetZone("UTC");
  const Timestamp noon = ParseDateTime("2024/07/15 12:00:00");
  // These calls make the C library use UTC before the change; without them there would be no old
  // zone for the later conversions to hold on to by mistake.
  ASSERT_EQ(UtcToLocal(noon), noon);
  ASSERT_EQ(LocalToUtc(noon), noon);

  // The zone changes behind the process's back: no tzset() here.
  ::setenv("TZ", "Asia/Tokyo", 1);
  // Tokyo is nine hours ahead, so noon UTC is 21:00.
  EXPECT_EQ(UtcToLocal(noon), ParseDateTime("2024/07/15 21:00:00"));
  EXPECT_EQ(LocalToUtc(UtcToLocal(noon)), noon);

  ::setenv("TZ", "America/New_York", 1);
  // A second change shows that the zone is looked at again and not just once. New York is at UTC-4
  // in July, hence 08:00.
  EXPECT_EQ(UtcToLocal(noon), ParseDateTime("2024/07/15 08:00:00"));
  EXPECT_EQ(LocalToUtc(UtcToLocal(noon)), noon);
}

// The zone is read again only when it may have changed: rereading it at every conversion costs a file
// open each time. Each step is a call with the TZ value given, after the listed change of the zone file
// and of the clock; `changed` is what the detector must answer.
TEST(ZoneChangeDetectorTest, ReportsChangesOfTzAndOfTheZoneFileLookingAtTheFileOncePerInterval) {
  const qxtest::TempDir dir;
  const std::filesystem::path zone = dir.path() / "localtime";
  // The detector reads its time through the lambda, so the steps move the clock by hand and the
  // test needs no sleep. The lambda refers to `now`, which therefore has to be declared before the
  // detector.
  auto now = std::chrono::steady_clock::time_point();
  detail::ZoneChangeDetector detector(zone, std::chrono::seconds(1), [&now] { return now; });
  enum class File { Keep, Rewrite, Replace, Remove };
  struct Step {
    const char* name;
    const char* tz;
    File file;
    int advance_ms;
    bool changed;
  };
  // The detector keeps its state from row to row, so rows cannot be reordered or run alone. After
  // the look at 2000 ms, the file replaced at 2100 ms goes unseen; at 3100 ms the one-second
  // interval is over and the change is reported, once. A missing file counts as a state as well:
  // its removal is a change, its continued absence is not.
  const std::vector<Step> steps = {
      {"first call", nullptr, File::Rewrite, 0, true},
      {"nothing changed", nullptr, File::Keep, 2000, false},
      {"file replaced within the interval is not looked at yet", nullptr, File::Replace, 100, false},
      {"seen once the interval is over", nullptr, File::Keep, 1000, true},
      {"seen only once", nullptr, File::Keep, 1000, false},
      {"file rewritten in place with another size", nullptr, File::Rewrite, 1000, true},
      {"file removed", nullptr, File::Remove, 1000, true},
      {"still missing", nullptr, File::Keep, 1000, false},
      {"TZ set", "Asia/Tokyo", File::Keep, 0, true},
      {"same TZ, file changed: the file does not count", "Asia/Tokyo", File::Replace, 1000, false},
      {"another TZ", "America/New_York", File::Keep, 0, true},
      {"empty TZ is a value of its own", "", File::Keep, 0, true},
      {"TZ unset again", nullptr, File::Keep, 0, true},
      {"the file replaced while TZ was set was looked at then", nullptr, File::Keep, 5000, false},
  };
  int version = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.file) {
      case File::Keep:
        break;
      case File::Rewrite:
        // The text has one '+' for each version so far, so its length differs from that of the
        // earlier rewrite even if the file times are too coarse to tell the two apart.
        dir.Write("localtime", "zone data, version " + std::string(static_cast<std::size_t>(++version), '+'));
        break;
      case File::Replace: {
        // A new file renamed over the old one, as a package update or a new link does: a new inode.
        dir.Write("localtime.new", "zone data " + std::to_string(++version));
        // The rename puts the finished file in place in one step, so the path is not missing or
        // half written in between.
        std::filesystem::rename(dir.path() / "localtime.new", zone);
        break;
      }
      case File::Remove:
        std::filesystem::remove(zone);
        break;
    }
    now += std::chrono::milliseconds(step.advance_ms);
    EXPECT_EQ(detector.Changed(step.tz), step.changed);
  }
}

TEST_F(TimeZoneTest, DayOfWeekIsTheCivilWeekdayInEveryZoneAndBefore1970) {
  std::mt19937 engine(1582);
  // Year 1 is the earliest Python's dates allow, and days stop at 28 so that a random day exists
  // in whichever month is drawn.
  std::uniform_int_distribution<int> year(1, 9998);
  std::uniform_int_distribution<int> month(1, 12);
  std::uniform_int_distribution<int> day(1, 28);
  // The fixed dates cover both sides of the epoch, leap days of century years that 400 divides,
  // and both ends of Python's calendar.
  std::vector<Date> dates = {{1970, 1, 1}, {1969, 12, 31}, {1900, 1, 1},  {1600, 2, 29}, {2000, 2, 29},
                             {1, 1, 1},    {9999, 12, 31}, {2024, 3, 31}, {2038, 1, 19}};
  for (int i = 0; i < 500; ++i) {
    dates.push_back({year(engine), month(engine), day(engine)});
  }
  std::string input;
  for (const Date& date : dates) {
    input +=
        std::to_string(date.year) + " " + std::to_string(date.month) + " " + std::to_string(date.day) + "\n";
  }
  // Python counts from Monday 0; the agent from Sunday 0.
  const auto expected = PythonLines(dir_,
                                    "import sys, datetime\n"
                                    "for line in sys.stdin:\n"
                                    "    y, m, d = map(int, line.split())\n"
                                    "    print((datetime.date(y, m, d).weekday() + 1) % 7)\n",
                                    input);
  ASSERT_EQ(expected.size(), dates.size());
  // East of UTC the local midnight of 1970-01-01 lies before the epoch; west of it, after.
  for (const char* zone : {"UTC", "Asia/Tokyo", "Pacific/Kiritimati", "America/Los_Angeles"}) {
    // The expected weekdays are the same for the four zones: a weekday belongs to the civil date,
    // so an answer that changes with the zone came from an instant instead.
    SetZone(zone);
    for (std::size_t i = 0; i < dates.size(); ++i) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(dates[i].year) + "-" +
                   std::to_string(dates[i].month) + "-" + std::to_string(dates[i].day));
      EXPECT_EQ(std::to_string(GetDayOfWeek(dates[i])), expected[i]);
    }
  }
}

TEST(DayOfWeekTest, OutOfRangeMonthsAndDaysCarryOver) {
  // 2024-01-01 is a Monday.
  EXPECT_EQ(GetDayOfWeek({2023, 13, 1}), 1);
  EXPECT_EQ(GetDayOfWeek({2024, 1, 0}), 0);    // 2023-12-31
  EXPECT_EQ(GetDayOfWeek({2024, 0, 31}), 0);   // 2023-12-31
  EXPECT_EQ(GetDayOfWeek({2024, 2, 30}), 5);   // 2024-03-01
  // Month -11 is January minus twelve, so it is the January of the year before.
  EXPECT_EQ(GetDayOfWeek({2024, -11, 1}), 0);  // 2023-01-01
}

TEST(DayOfMonthTest, ValidDaysFollowTheGregorianCalendarAsPythonKnowsIt) {
  qxtest::TempDir dir;
  // The century years test both halves of the rule: 1600, 2000 and 2400 have a February 29, while
  // 1700, 1800, 1900 and 2100 have none.
  const std::vector<int> years = {1600, 1700, 1800, 1900, 1970, 2000, 2023, 2024, 2100, 2400, 9999};
  std::string input;
  for (const int year : years) {
    for (int month = 1; month <= 12; ++month) {
      input += std::to_string(year) + " " + std::to_string(month) + "\n";
    }
  }
  const auto last_days = PythonLines(dir,
                                     "import sys, calendar\n"
                                     "for line in sys.stdin:\n"
                                     "    y, m = map(int, line.split())\n"
                                     "    print(calendar.monthrange(y, m)[1])\n",
                                     input);
  ASSERT_EQ(last_days.size(), years.size() * 12);
  std::size_t line = 0;
  for (const int year : years) {
    for (int month = 1; month <= 12; ++month) {
      const int last_day = std::stoi(last_days[line++]);
      // The days run from below 1 to above 31, past the edges of both validity and clamping.
      for (int day = -1; day <= 33; ++day) {
        SCOPED_TRACE(std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day));
        const bool valid = day >= 1 && day <= last_day;
        EXPECT_EQ(IsValidDayOfMonth({year, month, day}), valid);
        EXPECT_EQ(IsValidDayOfMonth(year, month, day), valid);
        // Days of 28 to 31 past the month's end become its last day; every other day stays.
        const int clamped = day >= 28 && day <= 31 && !valid ? last_day : day;
        // In February 2023 the last day is 28: 29, 30 and 31 become 28, while -1, 0, 32 and 33
        // come back unchanged. A clamped date can therefore still be invalid.
        EXPECT_EQ(ClampDayOfMonth({year, month, day}), (Date{year, month, clamped}));
        EXPECT_EQ(ClampDayOfMonth(year, month, day), (Date{year, month, clamped}));
      }
    }
  }
}

TEST(DayOfMonthTest, MonthsOutsideTheYearHaveNoValidDay) {
  for (const int month : {0, 13, -1}) {
    SCOPED_TRACE(month);
    EXPECT_FALSE(IsValidDayOfMonth({2024, month, 1}));
    // No day of such a month is valid, so nothing stops the clamp inside 28 to 31 and the result
    // is 27, one below that range. The month itself is left as it was.
    EXPECT_EQ(ClampDayOfMonth({2023, month, 31}), (Date{2023, month, 27}));
    EXPECT_EQ(ClampDayOfMonth({2023, month, 12}), (Date{2023, month, 12}));
  }
  EXPECT_EQ(ClampDayOfMonth({2023, 4, 31}), (Date{2023, 4, 30}));
  EXPECT_EQ(ClampDayOfMonth({2023, 2, 31}), (Date{2023, 2, 28}));
  // 32 lies above the range that is clamped and stays, although February has no such day.
  EXPECT_EQ(ClampDayOfMonth({2023, 2, 32}), (Date{2023, 2, 32}));
}

TEST(DateOrderTest, LaterDatesCompareGreaterByYearThenMonthThenDay) {
  struct Case {
    Date left;
    Date right;
    bool greater;
  };
  // In the first two rows the later date has the smaller month, and in the next pair the smaller
  // day, so a comparison that lets a lower field outweigh a higher one fails. Equal dates are not
  // greater.
  const Case cases[] = {
      {{2023, 12, 1}, {2024, 1, 15}, false}, {{2024, 1, 15}, {2023, 12, 1}, true},
      {{2024, 1, 15}, {2024, 1, 15}, false}, {{2024, 2, 1}, {2024, 1, 31}, true},
      {{2024, 1, 31}, {2024, 2, 1}, false},  {{2024, 1, 16}, {2024, 1, 15}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(
        std::vector<int>{c.left.year, c.left.month, c.left.day, c.right.year, c.right.month, c.right.day}));
    EXPECT_EQ(c.left > c.right, c.greater);
  }
  EXPECT_NE((Date{2024, 1, 15}), (Date{2024, 1, 16}));
}

// A time counts as valid from 1 upwards. IsDue asks whether `now` has reached `start`;
// IsMinutesElapsed asks the same of `start` plus the minutes. With start 1000 and one minute the
// limit is 1060: 1059 is due but not elapsed, 1060 is both.
TEST(DueTest, DueAndElapsedNeedTwoValidTimes) {
  struct Case {
    const char* name;
    std::int64_t start;
    int minutes;
    std::int64_t now;
    bool due;
    bool elapsed;
  };
  // INT_MAX * 60 is 128849018820, so from start 1 the minutes are over at 128849018821 and not a
  // second sooner. In the last row the start is INT64_MAX, where adding the minutes would
  // overflow; the answer must still be false.
  const Case cases[] = {
      {"no run time", 0, 0, 1000, false, false},
      {"failed conversion", -1, 0, 1000, false, false},
      {"no current time", 1000, 0, 0, false, false},
      {"same second", 1000, 0, 1000, true, true},
      {"one second early", 1000, 0, 999, false, false},
      {"one minute not yet over", 1000, 1, 1059, true, false},
      {"one minute over", 1000, 1, 1060, true, true},
      {"negative minutes", 1000, -5, 1000, true, true},
      // INT_MAX minutes overflow 32 bits once multiplied by 60.
      {"largest minutes, not yet", 1, INT_MAX, std::int64_t{INT_MAX} * 60, true, false},
      {"largest minutes, over", 1, INT_MAX, std::int64_t{INT_MAX} * 60 + 1, true, true},
      {"far future start", INT64_MAX, INT_MAX, 1000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDue(Timestamp(c.start), Timestamp(c.now)), c.due);
    EXPECT_EQ(IsMinutesElapsed(Timestamp(c.start), c.minutes, Timestamp(c.now)), c.elapsed);
  }
}

TEST(NowSecondsTest, ReadsTheSystemClockInWholeSeconds) {
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The reading is held between two others and not compared with one, because a second may begin
  // between the calls. The bounds may be equal. The clock must not be set back in the meantime.
  const std::int64_t before = seconds_now();
  const Timestamp now = NowSeconds();
  const std::int64_t after = seconds_now();
  EXPECT_GE(now.Seconds(), before);
  EXPECT_LE(now.Seconds(), after);
}

}  // namespace
}  // namespace qxagent
