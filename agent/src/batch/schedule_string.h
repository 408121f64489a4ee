// Schedule strings: the one line of an automation's "settings" that says when it runs, such as
// "ENABLED WEEKLY:Mon,Fri AT:09-30-00", parsed into a BatchSchedule and formatted back.
//
// The whole text must match, case-sensitively and with single blanks only:
//   DISABLED | ENABLED
//   followed, optionally, by one of
//     " EVERY:n" | " ONCE[:YYYY-MM-DD]" | " MONTHLY:n" | " MONTHLYWEEK:n:Ddd" | " WEEKLY:Ddd[,Ddd...]"
//   and then " AT:hh-mm-ss[ DATE:YYYY-MM-DD]"
// with Ddd one of Sun Mon Tue Wed Thu Fri Sat. "DISABLED" followed by anything that matches is a disabled
// schedule whose rest is neither read nor checked. AT is a wall-clock time in the schedule's own zone
// (next_run.h). A record lives for one next-run computation and is never stored.
//
// Threads:  every function may run on any thread at once; the grammar is compiled once per process.
// Errors:   ParseBatchSchedule raises quorvex_error with a schedule code (kScheduleInvalidFormat to
//           kScheduleMonthlyWeekOutOfRange, errors.h); nothing else raises.
// Blocking: none. A text longer than kMaxScheduleTextLength is refused before it is matched, so server
//           text cannot drive the regex engine's recursion deep enough to overflow a thread's stack.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "foundation/time/date_time.h"

namespace qxagent {

// The longest settings text that is matched at all; a longer one is refused as malformed.
inline constexpr std::size_t kMaxScheduleTextLength = 1024;

enum BatchScheduleType : int {
  kScheduleNone = 0,  // a disabled schedule
  kScheduleOnce = 1,
  kScheduleMonthly = 2,
  kScheduleWeekly = 3,
  kScheduleEvery = 4,
  kScheduleMonthlyWeek = 5,
};

// A parsed schedule. The next-run computation reads the members directly; a default record is a
// disabled one with every number 0.
class BatchSchedule {
 public:
  // Sets `weekdays` from a comma-separated list of day names in any case ("mon,FRI"): all seven are
  // cleared first, empty pieces and unknown names are ignored, a day named twice is set once.
  void ParseWeekday(const std::string& list);

  Timestamp GetEffectiveFrom() const { return effectiveFrom; }
  // True for 1 to 43200 minutes (30 days).
  static bool IsMinutesInRange(int minutes);

  friend bool operator==(const BatchSchedule&, const BatchSchedule&) = default;

  bool enabled = false;
  BatchScheduleType type = kScheduleNone;
  // EVERY: the period in minutes (1 or more); MONTHLY: the day of the month, 1-31; MONTHLYWEEK: the week
  // of the month, 1-4; otherwise 0.
  int parameter = 0;
  // MONTHLYWEEK: the day of the week, 0 Sunday to 6 Saturday; otherwise 0.
  int weekday = 0;
  // Index 0 Sunday to 6 Saturday: the days of a WEEKLY list, or the one day of a MONTHLYWEEK.
  std::array<bool, 7> weekdays{};
  // The date of DATE, else the date after ONCE; year 0 when neither was given.
  Date date;
  TimeOfDay timeOfDay;
  // From when the settings are in force, as a time point of the schedule's zone; 0 when disabled.
  Timestamp effectiveFrom;
};

// Parses `settings`. The checks run in this order, the first failing one giving the error:
//   1328 no match (also a text over kMaxScheduleTextLength characters, or a number too large for an int);
//   the schedule: 1330 EVERY below 1; 1331-1333 ONCE's own date (year below 1600, month, day);
//   1343 MONTHLY outside 1-31; 1344 MONTHLYWEEK outside 1-4; 1338 "ENABLED" with no schedule;
//   1335-1337 AT's hour, minute, second; 1340-1342 DATE's year, month, day (DATE replaces ONCE's date);
//   1339 ONCE or EVERY left without a date.
// Days exist as the Gregorian calendar says (2100-02-29 does not).
BatchSchedule ParseBatchSchedule(const std::string& settings, Timestamp effective_from);

// "DISABLED" for a disabled record; else "ENABLED ", the schedule ("ONCE", "MONTHLY:{}", "WEEKLY:{days}",
// "EVERY:{}", "MONTHLYWEEK:{}:{days}"), " AT:hh-mm-ss" and, when the date's year is not 0,
// " DATE:YYYY-MM-DD". ParseBatchSchedule of the text gives the record back.
std::string FormatBatchSchedule(const BatchSchedule& schedule);

// The names of the set days, Sunday first, joined by ","; "" when none is set.
std::string FormatWeekdays(const std::array<bool, 7>& days);

}  // namespace qxagent
