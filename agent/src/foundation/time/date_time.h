// Points in time as whole seconds since 1970-01-01 00:00:00 UTC, their two text forms, the conversions
// between UTC and the local time zone, and the calendar tests that schedules use.
//
// Text forms, both in UTC:
//   server and state files:  "2024/03/01 12:00:00"
//   file names:              "2024-03-01_12-00-00"
// A value that is not valid (0 or below) formats as all zeros; a text that does not parse gives 0, and a
// calendar time before 1970 gives -1. Callers treat every value that is not valid as "no time".
//
// Threads:  every function may run on any thread at once. The local-time conversions follow the
//           process's time zone: a change of TZ at the next call, a change of the zone file
//           ("/etc/localtime", read while TZ is unset) within a second, as they look at the file no
//           more than once a second.
// Errors:   nothing raises.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace qxagent {

class Timestamp {
 public:
  Timestamp() = default;
  explicit Timestamp(std::int64_t seconds) : seconds_(seconds) {}

  std::int64_t Seconds() const { return seconds_; }
  // 0 means "no time" and -1 a failed calendar conversion; only positive counts are times.
  bool IsValid() const { return seconds_ > 0; }

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  std::int64_t seconds_ = 0;
};

// A calendar date: full year, month 1-12, day 1-31. Nothing checks the ranges on construction.
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;

  friend bool operator==(const Date&, const Date&) = default;
  // Calendar order: true when `left` comes later.
  friend bool operator>(const Date& left, const Date& right);
};

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;

  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// The system clock cut to whole seconds.
Timestamp NowSeconds();

// The UTC calendar time as seconds, with Gregorian leap years, computed in 64 bits. Fields outside their
// usual ranges carry into the next larger unit (month 13 is January of the next year, day 0 the last day
// of the month before, hour 24 the next day). -1 for a year before 1970 or a negative result.
Timestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second);

std::string FormatDateTime(const Timestamp& time);
std::string FormatDateTimeForFileName(const Timestamp& time);

// The whole text must be the form with a four-digit year and two-digit other fields, nothing before or
// after; out-of-range fields carry over as in MakeTimestamp. No match gives 0.
Timestamp ParseDateTime(const std::string& text);
Timestamp ParseFileNameDateTime(const std::string& text);

// The local wall-clock time of the instant, written as if it were UTC.
Timestamp UtcToLocal(Timestamp time);
// The inverse: reads the value's UTC fields as a local wall-clock time and returns the true instant. A
// wall time that the zone repeats gives its first instant; one that it skips is read with the offset in
// force before the change, so that it lands after the gap. The result depends on nothing but the value
// and the zone. -1 when the C library cannot convert it.
Timestamp LocalToUtc(Timestamp time);

// The UTC calendar date and time of day; all zeros when the value lies beyond the C library's range.
Date GetDate(const Timestamp& time);
TimeOfDay GetTimeOfDay(const Timestamp& time);

// 0 for Sunday to 6 for Saturday, from the proleptic Gregorian calendar, whatever the time zone and
// also before 1970. Out-of-range months and days carry over as in MakeTimestamp.
int GetDayOfWeek(const Date& date);

// Both valid and `now` not earlier than `run_time`.
bool IsDue(const Timestamp& run_time, const Timestamp& now);
// Both valid and `now` at least `minutes` minutes after `start` (computed in 64 bits).
bool IsMinutesElapsed(const Timestamp& start, int minutes, const Timestamp& now);

// Whether the day exists in that month (full Gregorian leap years); false for a month outside 1-12.
bool IsValidDayOfMonth(const Date& date);
bool IsValidDayOfMonth(int year, int month, int day);
// A day of 28 to 31 that the month lacks becomes the month's last day (27 for a month outside 1-12);
// any other day is returned unchanged.
Date ClampDayOfMonth(const Date& date);
Date ClampDayOfMonth(int year, int month, int day);

}  // namespace qxagent
