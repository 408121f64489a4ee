/*
 * Checks the schedule rules that turn a settings text, the last start and the clock into a run
 * time. The first table goes the whole way, from UTC through a zone converter to the wall time and
 * back to UTC, with TZ set for cases on local time. The NextRunTest cases call
 * CalculateEffectiveNextRun on a parsed schedule, where fields can be set that the text would not
 * give. A second table asks the reverse question, whether given settings have a run at a given
 * instant. The last test sweeps the weekday arithmetic behind MONTHLYWEEK over many years.
 */
#include "batch/next_run.h"

#include <gtest/gtest.h>

#include <string>

#include "batch/scoped_time_zone.h"
#include "batch/time_zone_converter.h"

namespace qxagent {
namespace {

// "" is no time.
Timestamp At(const std::string& text) {
  // The default Timestamp is the invalid one, which the schedule code takes as "never ran" or "no
  // settings time".
  return text.empty() ? Timestamp() : ParseDateTime(text);
}

// The reverse of At: an invalid time becomes "", so a table row can state "no run" as an empty
// string.
std::string Text(const Timestamp& time) {
  return time.IsValid() ? FormatDateTime(time) : "";
}

// Each case as the batch scheduler computes it: UTC in and out, through the converter of `zone`; cases
// on the computer's own time run with TZ set to `tz`. `zone_time` is what the rules give in the zone,
// `utc` the run handed over ("" for none).
TEST(NextRunInUtcTest, ComputesEachScheduleTypesRunFromUtcTimes) {
  // Rows are filled by position, so a row that names a zone must also give settings_from, as ""
  // when there is none.
  struct Case {
    const char* name;
    const char* settings;
    // Minutes for which a missed run may still be started. The end is exclusive: a 10:00 run with
    // 30 minutes is given at 10:10 but no longer at 10:30. A negative value counts as 0.
    int retry;
    // A run that already started is not given again, even inside its window: with EVERY:60 and a
    // previous start of 05:00, 05:07 gives 06:00 although the window of 10 minutes is still open.
    const char* previous;
    const char* now;
    const char* zone_time;
    const char* utc;
    // Runs before this time are dropped, and a previous start before it does not count as a run of
    // these settings. A Monday 09:00 run with settings from 09:10 is not made up at 09:15; the
    // next Monday is given.
    const char* settings_from = "";
    const char* zone = "UTC";
    const char* tz = "UTC";
  };
  // A window can reach back over a day or a month. MONTHLY:31 falls on April 30 at 23:00, and its
  // 120 minutes last until 01:00 on May 1, so at 00:30 the April run is still due. A daily 09:00
  // run with 1440 minutes is made up at 08:00 the next day, but once that day's own run has come
  // the newer one is given, however long the window. With 43200 minutes, which is 30 days, the
  // January 28 run of MONTHLYWEEK:4:Sun is still open on February 2.
  const Case cases[] = {
      // ONCE.
      {"ONCE due at once within its window", "ENABLED ONCE:2024-05-01 AT:10-00-00", 30, "",
       "2024/05/01 10:10:00", "2024/05/01 10:00:00", "2024/05/01 10:00:00"},
      {"ONCE at the end of its window", "ENABLED ONCE:2024-05-01 AT:10-00-00", 30, "", "2024/05/01 10:30:00",
       "", ""},
      {"ONCE that ran", "ENABLED ONCE:2024-05-01 AT:10-00-00", 30, "2024/05/01 10:00:00",
       "2024/05/01 10:10:00", "", ""},
      {"ONCE in the future", "ENABLED ONCE:2024-05-01 AT:10-00-00", 30, "", "2024/04/01 00:00:00",
       "2024/05/01 10:00:00", "2024/05/01 10:00:00"},
      {"ONCE run under earlier settings does not count", "ENABLED ONCE:2024-05-01 AT:10-00-00", 30,
       "2024/04/01 10:00:00", "2024/05/01 09:00:00", "2024/05/01 10:00:00", "2024/05/01 10:00:00",
       "2024/04/15 00:00:00"},
      {"ONCE whose settings took effect after its time", "ENABLED ONCE:2024-05-01 AT:10-00-00", 30, "",
       "2024/05/01 10:10:00", "", "", "2024/05/01 10:05:00"},
      {"ONCE with a negative window counts it as none", "ENABLED ONCE:2024-05-01 AT:10-00-00", -5, "",
       "2024/05/01 09:57:00", "2024/05/01 10:00:00", "2024/05/01 10:00:00"},
      {"ONCE with no window is dropped at its time", "ENABLED ONCE:2024-05-01 AT:10-00-00", 0, "",
       "2024/05/01 10:00:00", "", ""},
      // EVERY.
      {"EVERY missed run within its window", "ENABLED EVERY:60 AT:00-00-00 DATE:2024-01-01", 10,
       "2024/01/01 04:00:00", "2024/01/01 05:07:00", "2024/01/01 05:00:00", "2024/01/01 05:00:00"},
      {"EVERY missed run past its window", "ENABLED EVERY:60 AT:00-00-00 DATE:2024-01-01", 10,
       "2024/01/01 04:00:00", "2024/01/01 05:15:00", "2024/01/01 06:00:00", "2024/01/01 06:00:00"},
      {"EVERY after its run", "ENABLED EVERY:60 AT:00-00-00 DATE:2024-01-01", 10, "2024/01/01 05:00:00",
       "2024/01/01 05:07:00", "2024/01/01 06:00:00", "2024/01/01 06:00:00"},
      {"EVERY before its first run", "ENABLED EVERY:60 AT:12-00-00 DATE:2024-01-01", 10, "",
       "2023/12/31 00:00:00", "2024/01/01 12:00:00", "2024/01/01 12:00:00"},
      {"EVERY dated before 1970", "ENABLED EVERY:60 AT:00-00-00 DATE:1969-12-31", 10, "",
       "2024/01/01 05:07:00", "", ""},
      // MONTHLY.
      {"MONTHLY:31 in April", "ENABLED MONTHLY:31 AT:08-00-00", 60, "2024/03/31 08:00:00",
       "2024/04/15 00:00:00", "2024/04/30 08:00:00", "2024/04/30 08:00:00"},
      {"MONTHLY:31 in a leap February", "ENABLED MONTHLY:31 AT:08-00-00", 60, "2024/01/31 08:00:00",
       "2024/02/10 00:00:00", "2024/02/29 08:00:00", "2024/02/29 08:00:00"},
      {"MONTHLY:31 in a common February", "ENABLED MONTHLY:31 AT:08-00-00", 60, "2023/01/31 08:00:00",
       "2023/02/10 00:00:00", "2023/02/28 08:00:00", "2023/02/28 08:00:00"},
      {"MONTHLY:29 in February 2100", "ENABLED MONTHLY:29 AT:08-00-00", 60, "2100/01/29 08:00:00",
       "2100/02/10 00:00:00", "2100/02/28 08:00:00", "2100/02/28 08:00:00"},
      {"MONTHLY due at once", "ENABLED MONTHLY:15 AT:08-00-00", 120, "2024/05/15 08:00:00",
       "2024/06/15 09:00:00", "2024/06/15 08:00:00", "2024/06/15 08:00:00"},
      {"MONTHLY past its window", "ENABLED MONTHLY:15 AT:08-00-00", 120, "2024/05/15 08:00:00",
       "2024/06/15 10:30:00", "2024/07/15 08:00:00", "2024/07/15 08:00:00"},
      {"MONTHLY the day after", "ENABLED MONTHLY:15 AT:08-00-00", 120, "2024/05/15 08:00:00",
       "2024/06/16 00:00:00", "2024/07/15 08:00:00", "2024/07/15 08:00:00"},
      {"MONTHLY last month's run still in its window", "ENABLED MONTHLY:31 AT:23-00-00", 120,
       "2024/03/31 23:00:00", "2024/05/01 00:30:00", "2024/04/30 23:00:00", "2024/04/30 23:00:00"},
      {"MONTHLY with a long window does not go back to last month after this month's run",
       "ENABLED MONTHLY:15 AT:08-00-00", 43200, "2024/03/15 08:00:00", "2024/03/15 09:00:00",
       "2024/04/15 08:00:00", "2024/04/15 08:00:00"},
      {"MONTHLY skips every run before its settings", "ENABLED MONTHLY:28 AT:08-00-00", 43200, "",
       "2023/03/29 12:00:00", "2023/04/28 08:00:00", "2023/04/28 08:00:00", "2023/03/29 00:00:00"},
      // MONTHLYWEEK.
      {"MONTHLYWEEK:1:Mon on the 1st", "ENABLED MONTHLYWEEK:1:Mon AT:08-00-00", 60, "", "2023/12/20 00:00:00",
       "2024/01/01 08:00:00", "2024/01/01 08:00:00"},
      {"MONTHLYWEEK:1:Mon on the 7th", "ENABLED MONTHLYWEEK:1:Mon AT:08-00-00", 60, "", "2024/09/20 00:00:00",
       "2024/10/07 08:00:00", "2024/10/07 08:00:00"},
      {"MONTHLYWEEK last month's run before the last run", "ENABLED MONTHLYWEEK:2:Wed AT:09-00-00", 43200,
       "2024/01/10 09:00:00", "2024/01/11 12:00:00", "2024/02/14 09:00:00", "2024/02/14 09:00:00"},
      {"MONTHLYWEEK missed last month, in its window", "ENABLED MONTHLYWEEK:4:Sun AT:09-00-00", 43200,
       "2023/12/24 09:00:00", "2024/02/02 12:00:00", "2024/01/28 09:00:00", "2024/01/28 09:00:00"},
      // WEEKLY.
      {"WEEKLY later today", "ENABLED WEEKLY:Mon AT:09-00-00", 60, "2024/05/06 09:00:00",
       "2024/05/13 08:00:00", "2024/05/13 09:00:00", "2024/05/13 09:00:00"},
      {"WEEKLY started late", "ENABLED WEEKLY:Mon AT:09-00-00", 60, "2024/05/06 09:00:00",
       "2024/05/13 09:20:00", "2024/05/13 09:00:00", "2024/05/13 09:00:00"},
      {"WEEKLY past its window", "ENABLED WEEKLY:Mon AT:09-00-00", 60, "2024/05/06 09:00:00",
       "2024/05/13 10:30:00", "2024/05/20 09:00:00", "2024/05/20 09:00:00"},
      {"WEEKLY missed yesterday, in its window", "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:09-00-00",
       1440, "2024/05/11 09:00:00", "2024/05/13 08:00:00", "2024/05/12 09:00:00", "2024/05/12 09:00:00"},
      {"WEEKLY missed yesterday, today's run has come",
       "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:09-00-00", 43200, "2024/05/11 09:00:00",
       "2024/05/13 09:00:00", "2024/05/13 09:00:00", "2024/05/13 09:00:00"},
      // A previous start later than now is the clock having gone back: the schedule goes on from now.
      {"WEEKLY whose last run lies beyond a week ahead", "ENABLED WEEKLY:Mon AT:09-00-00", 60,
       "2024/06/30 09:00:00", "2024/05/13 08:00:00", "2024/05/13 09:00:00", "2024/05/13 09:00:00"},
      {"EVERY run a day ahead of the clock", "ENABLED EVERY:1 AT:00-00-00 DATE:2024-01-01", 1,
       "2024/05/02 10:00:00", "2024/05/01 10:00:30", "2024/05/01 10:01:00", "2024/05/01 10:01:00"},
      {"EVERY just run when the clock went back", "ENABLED EVERY:5 AT:00-00-00 DATE:2024-01-01", 5,
       "2024/05/01 10:05:00", "2024/05/01 10:03:00", "2024/05/01 10:05:00", "2024/05/01 10:05:00"},
      {"ONCE that ran while the clock was ahead stays run", "ENABLED ONCE:2024-05-01 AT:10-00-00", 30,
       "2024/05/02 10:00:00", "2024/05/01 10:10:00", "", ""},
      // Goes on from now: this month's run, an hour gone, is not made up, and next month's is not held.
      {"MONTHLY run a month ahead of the clock", "ENABLED MONTHLY:15 AT:08-00-00", 120, "2024/07/15 08:00:00",
       "2024/06/15 09:00:00", "2024/07/15 08:00:00", "2024/07/15 08:00:00"},
      {"WEEKLY run before its settings is skipped", "ENABLED WEEKLY:Mon AT:09-00-00", 60, "",
       "2024/05/13 09:15:00", "2024/05/20 09:00:00", "2024/05/20 09:00:00", "2024/05/13 09:10:00"},
      {"WEEKLY disabled", "DISABLED WEEKLY:Mon AT:09-00-00", 60, "", "2024/05/13 09:15:00", "", ""},
      // The computer's own time.
      {"local ONCE that never ran, east of UTC", "ENABLED ONCE:2024-05-01 AT:10-00-00", 30, "",
       "2024/05/01 08:05:00", "2024/05/01 10:00:00", "2024/05/01 08:00:00", "", "LOCALTIME", "Europe/Berlin"},
      {"local daily run before a skipped hour", "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:01-30-00", 60,
       "2024/03/30 01:30:00", "2024/03/31 00:00:00", "2024/03/31 01:30:00", "2024/03/31 01:30:00", "",
       "localtime", "Europe/Dublin"},
      {"local daily run inside the skipped hour, just handed over",
       "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:01-30-00", 60, "2024/03/31 01:30:00",
       "2024/03/31 01:30:01", "2024/04/01 01:30:00", "2024/04/01 00:30:00", "", "LOCALTIME", "Europe/Dublin"},
      // EVERY steps in UTC: the repeated hour runs every quarter too, and no period is stretched.
      {"local EVERY in the repeated hour", "ENABLED EVERY:15 AT:00-00-00 DATE:2024-10-26", 10,
       "2024/10/27 00:45:00", "2024/10/27 01:00:00", "2024/10/27 02:00:00", "2024/10/27 01:00:00", "",
       "LOCALTIME", "Europe/Berlin"},
      {"local EVERY into the repeated hour", "ENABLED EVERY:15 AT:00-00-00 DATE:2024-10-26", 10,
       "2024/10/27 00:45:00", "2024/10/27 00:50:00", "2024/10/27 02:00:00", "2024/10/27 01:00:00", "",
       "LOCALTIME", "Europe/Berlin"},
      {"New York EVERY:1 at the autumn change", "ENABLED EVERY:1 AT:00-00-00 DATE:2024-11-01", 1,
       "2024/11/03 05:59:00", "2024/11/03 05:59:30", "2024/11/03 01:00:00", "2024/11/03 06:00:00", "",
       "LOCALTIME", "America/New_York"},
      {"New York EVERY:1 at the spring change", "ENABLED EVERY:1 AT:00-00-00 DATE:2024-03-01", 1,
       "2024/03/10 06:59:00", "2024/03/10 06:59:30", "2024/03/10 03:00:00", "2024/03/10 07:00:00", "",
       "LOCALTIME", "America/New_York"},
      {"New York EVERY:60 anchored at 00:30 wall time keeps its UTC minute across the change",
       "ENABLED EVERY:60 AT:00-30-00 DATE:2024-11-01", 5, "2024/11/03 05:30:00", "2024/11/03 06:10:00",
       "2024/11/03 01:30:00", "2024/11/03 06:30:00", "", "LOCALTIME", "America/New_York"},
      {"New York daily keeps 09:00 wall time across the autumn change",
       "ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:09-00-00", 60, "2024/11/02 13:00:00",
       "2024/11/03 12:00:00", "2024/11/03 09:00:00", "2024/11/03 14:00:00", "", "LOCALTIME",
       "America/New_York"},
      {"New York monthly keeps 09:00 wall time across the spring change", "ENABLED MONTHLY:10 AT:09-00-00",
       60, "2024/02/10 14:00:00", "2024/03/09 12:00:00", "2024/03/10 09:00:00", "2024/03/10 13:00:00", "",
       "LOCALTIME", "America/New_York"},
  };
  // GTEST_SKIP returns from the test, so the zones are looked up before the first case runs and
  // the table is never left half checked.
  for (const Case& c : cases) {
    if (!qxtest::IsZoneInstalled(c.tz)) {
      GTEST_SKIP() << "time zone " << c.tz << " is not installed in /usr/share/zoneinfo";
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be set before the converter is made and used, because LOCALTIME means the zone of the
    // process.
    qxtest::ScopedTimeZone zone(c.tz);
    const auto converter = MakeTimezoneConverter(c.zone);
    // The settings time comes before the previous start here, unlike in the table. Both are plain
    // timestamps, so a swap would compile.
    const NextRunTimes next = CalculateNextRunInUtc(c.settings, *converter, At(c.settings_from),
                                                    At(c.previous), c.retry, At(c.now));
    // Wall time alone can't order runs. In Berlin on 2024-10-27 the run at 00:45 UTC shows 02:45
    // and the next one, at 01:00 UTC, shows 02:00 again. A time in a skipped hour stays as the
    // rule has it: Dublin keeps 01:30 here, although clocks there jump from 01:00 to 02:00.
    EXPECT_EQ(Text(next.zone_time), c.zone_time);
    // Shows the offset in force at the run itself: 09:00 in New York is 13:00 UTC on November 2
    // and 14:00 UTC on November 3, so these two daily runs are 25 hours apart.
    EXPECT_EQ(Text(next.utc_time), c.utc);
  }
}

// Each schedule but the last starts as valid text and then has one field spoiled, so that this
// field alone accounts for the missing run.
TEST(NextRunTest, SchedulesThatCannotRunHaveNoRun) {
  const Timestamp now = At("2024/05/13 09:15:00");
  BatchSchedule weekly = ParseBatchSchedule("ENABLED WEEKLY:Mon AT:09-00-00", Timestamp());
  // With no weekday left there is no day to find, and the search has to end with an invalid time.
  weekly.weekdays.fill(false);
  EXPECT_FALSE(CalculateEffectiveNextRun(weekly, Timestamp(), 60, now).IsValid());
  BatchSchedule every = ParseBatchSchedule("ENABLED EVERY:15 AT:00-00-00 DATE:2024-01-01", Timestamp());
  // A period of 0 minutes has no next step, so the result must be no run, not a division by zero
  // or an endless loop.
  every.parameter = 0;
  EXPECT_FALSE(CalculateEffectiveNextRun(every, Timestamp(), 60, now).IsValid());
  BatchSchedule disabled = ParseBatchSchedule("ENABLED EVERY:15 AT:00-00-00 DATE:2024-01-01", Timestamp());
  disabled.enabled = false;
  EXPECT_FALSE(CalculateEffectiveNextRun(disabled, Timestamp(), 60, now).IsValid());
  // A default schedule, never parsed from any text, has no run either.
  EXPECT_FALSE(CalculateEffectiveNextRun(BatchSchedule(), Timestamp(), 60, now).IsValid());
}

// Settings that take effect days ahead of now (the server's clock may be ahead): every run before them is
// skipped, one after the other, and none is ever given before them.
TEST(NextRunTest, EveryRunBeforeTheSettingsIsSkipped) {
  // The settings start on the 16th at 09:30. The runs of the 13th, 14th, 15th and 16th at 09:00
  // all lie before that, the last by just 30 minutes, so the run of the 17th is the first one
  // given.
  const BatchSchedule daily =
      ParseBatchSchedule("ENABLED WEEKLY:Sun,Mon,Tue,Wed,Thu,Fri,Sat AT:09-00-00", At("2024/05/16 09:30:00"));
  EXPECT_EQ(Text(CalculateEffectiveNextRun(daily, Timestamp(), 60, At("2024/05/13 08:00:00"))),
            "2024/05/17 09:00:00");
  // EVERY does not look beyond the run after now: it has no run until its settings are less than a period
  // ahead.
  const BatchSchedule every =
      ParseBatchSchedule("ENABLED EVERY:1 AT:00-00-00 DATE:2024-01-01", At("2024/05/13 12:00:00"));
  // The run after 09:00 is 09:01, which is before the settings' 12:00, so there is none.
  EXPECT_EQ(Text(CalculateEffectiveNextRun(every, Timestamp(), 60, At("2024/05/13 09:00:00"))), "");
  // The run after 11:59:30 is 12:00:00. A run exactly at the settings' start counts as theirs.
  EXPECT_EQ(Text(CalculateEffectiveNextRun(every, Timestamp(), 60, At("2024/05/13 11:59:30"))),
            "2024/05/13 12:00:00");
}

// For weeks 1 to 4 of every weekday of every month: the right weekday, in the right week, never past
// the 28th.
// Whether settings give a run at a UTC instant, as a waiting run is weighed against its automation's new
// item: each type's occurrences, in the schedule's zone, with the zone's changes of offset.
TEST(IsRunTimeOfScheduleTest, SaysWhetherTheSettingsGiveARunAtThatInstant) {
  struct Case {
    const char* name;
    const char* settings;
    // The instant asked about, in UTC whatever the case's zone; "" stands for an invalid time,
    // which no schedule matches.
    const char* start;
    bool expected;
    const char* zone = "UTC";
    const char* tz = "UTC";
  };
  // May 6, 2024 is a Monday. From 08:00 to 09:00 is 60 minutes: twelve periods of EVERY:5, but no
  // whole number of EVERY:7. Midnight in New York on November 3 is 04:00 UTC, so 07:00 UTC is
  // three periods of 60 on, whatever the clocks do in between. 02:00 UTC on Monday is still Sunday
  // 22:00 there, so the zone's weekday decides. 02:30 on March 10 does not exist in New York;
  // taken with the winter offset of five hours it is 07:30 UTC, which clocks show as 03:30.
  const Case cases[] = {
      {"ONCE at its time", "ENABLED ONCE:2024-05-06 AT:09-00-00", "2024/05/06 09:00:00", true},
      {"ONCE written with DATE", "ENABLED ONCE AT:09-00-00 DATE:2024-05-06", "2024/05/06 09:00:00", true},
      {"ONCE a day later", "ENABLED ONCE:2024-05-07 AT:09-00-00", "2024/05/06 09:00:00", false},
      {"ONCE a second off", "ENABLED ONCE:2024-05-06 AT:09-00-01", "2024/05/06 09:00:00", false},
      {"ONCE in local time, the same instant", "ENABLED ONCE:2024-05-06 AT:05-00-00", "2024/05/06 09:00:00",
       true, "LOCALTIME", "America/New_York"},
      {"ONCE in local time read as UTC", "ENABLED ONCE:2024-05-06 AT:05-00-00", "2024/05/06 09:00:00", false},
      {"disabled", "DISABLED ONCE:2024-05-06 AT:09-00-00", "2024/05/06 09:00:00", false},
      {"disabled alone", "DISABLED", "2024/05/06 09:00:00", false},
      {"refused text", "ENABLED WEEKLY:Mon AT:25-00-00", "2024/05/06 09:00:00", false},
      {"no start", "ENABLED ONCE:2024-05-06 AT:09-00-00", "", false},
      {"EVERY a whole number of periods on", "ENABLED EVERY:5 AT:08-00-00 DATE:2024-05-06",
       "2024/05/06 09:00:00", true},
      {"EVERY between two runs", "ENABLED EVERY:7 AT:08-00-00 DATE:2024-05-06", "2024/05/06 09:00:00", false},
      {"EVERY before its first run", "ENABLED EVERY:5 AT:08-00-00 DATE:2024-05-07", "2024/05/06 09:00:00",
       false},
      {"EVERY in local time steps in UTC across the autumn change",
       "ENABLED EVERY:60 AT:00-00-00 DATE:2024-11-03", "2024/11/03 07:00:00", true, "LOCALTIME",
       "America/New_York"},
      {"WEEKLY on a listed day", "ENABLED WEEKLY:Mon,Fri AT:09-00-00", "2024/05/06 09:00:00", true},
      {"WEEKLY on a day not listed", "ENABLED WEEKLY:Tue AT:09-00-00", "2024/05/06 09:00:00", false},
      {"WEEKLY at another time", "ENABLED WEEKLY:Mon AT:10-00-00", "2024/05/06 09:00:00", false},
      {"WEEKLY by the zone's day", "ENABLED WEEKLY:Sun AT:22-00-00", "2024/05/06 02:00:00", true, "LOCALTIME",
       "America/New_York"},
      {"WEEKLY in the spring gap lands after it", "ENABLED WEEKLY:Sun AT:02-30-00", "2024/03/10 07:30:00",
       true, "LOCALTIME", "America/New_York"},
      {"MONTHLY on its day", "ENABLED MONTHLY:6 AT:09-00-00", "2024/05/06 09:00:00", true},
      {"MONTHLY 31 on a short month's last day", "ENABLED MONTHLY:31 AT:09-00-00", "2024/04/30 09:00:00",
       true},
      {"MONTHLY on another day", "ENABLED MONTHLY:7 AT:09-00-00", "2024/05/06 09:00:00", false},
      {"MONTHLYWEEK first Monday", "ENABLED MONTHLYWEEK:1:Mon AT:09-00-00", "2024/05/06 09:00:00", true},
      {"MONTHLYWEEK second Monday", "ENABLED MONTHLYWEEK:2:Mon AT:09-00-00", "2024/05/06 09:00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing zone passes over just its own cases here, and the others still run. Cases in UTC
    // are kept even when no zone file for it is found.
    if (!qxtest::IsZoneInstalled(c.tz) && std::string(c.tz) != "UTC") {
      continue;
    }
    // Declared before the converter is made below, which depends on TZ for LOCALTIME.
    const qxtest::ScopedTimeZone zone(c.tz);
    const Timestamp start = std::string(c.start).empty() ? Timestamp() : ParseDateTime(c.start);
    // Settings that the parser refuses, such as AT:25-00-00, have to answer false; an exception
    // would fail the test.
    EXPECT_EQ(IsRunTimeOfSchedule(c.settings, *MakeTimezoneConverter(c.zone), start), c.expected);
  }
}

// Week n of a month means its days 7(n-1)+1 to 7n, counted from the 1st and not from a calendar
// week's first day. Week 4 ends on the 28th, a day that every month has.
TEST(NthWeekdayOfMonthTest, GivesTheWeekdayOfThatWeekInEveryMonth) {
  EXPECT_EQ(NthWeekdayOfMonth(2024, 1, 1, 1), (Date{2024, 1, 1}));    // a month beginning on Monday
  // The latest day week 1 can give: Monday has just gone by on the 1st, so it comes round on the
  // 7th.
  EXPECT_EQ(NthWeekdayOfMonth(2024, 10, 1, 1), (Date{2024, 10, 7}));  // beginning on Tuesday
  // Weekdays count from Sunday as 0, so 4 is Thursday. This February begins on one, and three
  // weeks later is the 22nd, the earliest day week 4 can give.
  EXPECT_EQ(NthWeekdayOfMonth(2024, 2, 4, 4), (Date{2024, 2, 22}));
  // The range takes in both kinds of century year: 2000 is a leap year and 2100 is not.
  for (int year = 1971; year <= 2100; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int week = 1; week <= 4; ++week) {
        for (int weekday = 0; weekday < 7; ++weekday) {
          const Date date = NthWeekdayOfMonth(year, month, week, weekday);
          ASSERT_EQ(date.year, year);
          ASSERT_EQ(date.month, month);
          ASSERT_EQ(GetDayOfWeek(date), weekday) << year << "-" << month << " week " << week;
          // These seven days hold each weekday exactly once, so together with the weekday check
          // the bounds leave a single possible date.
          ASSERT_GE(date.day, 7 * (week - 1) + 1) << year << "-" << month << " week " << week;
          ASSERT_LE(date.day, 7 * week) << year << "-" << month << " week " << week;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qxagent
