#include "batch/next_run.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

namespace qxagent {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// WEEKLY looks this many days back for the last occurrence and on for the next one.
constexpr int kWeeklySearchDays = 8;

struct Month {
  int year;
  int month;
};

Month MonthOf(const Date& date) {
  return {date.year, date.month};
}

// The month `delta` months away, counted on year * 12 + month - 1 (in 64 bits: any int year fits).
Month ShiftMonth(const Month& from, int delta) {
  const std::int64_t count = static_cast<std::int64_t>(from.year) * 12 + from.month - 1 + delta;
  return {static_cast<int>(count / 12), static_cast<int>(count % 12 + 1)};
}

Timestamp Make(const Date& date, const TimeOfDay& at) {
  return MakeTimestamp(date.year, date.month, date.day, at.hour, at.minute, at.second);
}

Timestamp Later(const Timestamp& time, std::int64_t seconds) {
  return Timestamp(time.Seconds() + seconds);
}

Timestamp NextOnce(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes, Timestamp now) {
  const Timestamp time = Make(schedule.date, schedule.timeOfDay);
  if (last_run.IsValid() || IsMinutesElapsed(time, retry_minutes, now)) {
    return Timestamp();
  }
  return time;
}

Timestamp NextEvery(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes, Timestamp now) {
  if (schedule.parameter < 1) {
    return Timestamp();
  }
  Timestamp time = Make(schedule.date, schedule.timeOfDay);
  if (!time.IsValid()) {
    return time;
  }
  const std::int64_t period = static_cast<std::int64_t>(schedule.parameter) * 60;
  const int window = std::min(schedule.parameter, retry_minutes);
  if (IsMinutesElapsed(time, window, now)) {
    time = Later(time, (now.Seconds() - time.Seconds()) / period * period);
    if (IsMinutesElapsed(time, window, now)) {
      time = Later(time, period);
    }
  }
  return time > last_run ? time : Later(time, period);
}

// MONTHLY and MONTHLYWEEK: last month's occurrence while it is due, else this month's while it is due,
// else next month's. Last month's counts only when its date is later than the last run's: were any
// other date enough, a window of four weeks or more would hand last month's and this month's runs over
// by turns. This month's counts, for MONTHLY, when its date is any other than the last run's.
template <typename Occurrence>
Timestamp NextInMonths(const Occurrence& occurrence, bool any_other_date_is_new, Timestamp last_run,
                       int retry_minutes, Timestamp now) {
  const Date last_date = GetDate(last_run);
  const Month current = MonthOf(GetDate(now));
  const Timestamp before = occurrence(ShiftMonth(current, -1));
  if (GetDate(before) > last_date && !IsMinutesElapsed(before, retry_minutes, now)) {
    return before;
  }
  const Timestamp time = occurrence(current);
  const bool is_new = any_other_date_is_new ? !(GetDate(time) == last_date) : GetDate(time) > last_date;
  if (is_new && !IsMinutesElapsed(time, retry_minutes, now)) {
    return time;
  }
  return occurrence(ShiftMonth(current, 1));
}

Timestamp NextMonthDay(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes, Timestamp now) {
  const auto occurrence = [&schedule](const Month& month) {
    return Make(ClampDayOfMonth(month.year, month.month, schedule.parameter), schedule.timeOfDay);
  };
  return NextInMonths(occurrence, true, last_run, retry_minutes, now);
}

Timestamp NextMonthWeek(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes, Timestamp now) {
  const auto occurrence = [&schedule](const Month& month) {
    return Make(NthWeekdayOfMonth(month.year, month.month, schedule.parameter, schedule.weekday),
                schedule.timeOfDay);
  };
  return NextInMonths(occurrence, false, last_run, retry_minutes, now);
}

Timestamp NextWeekly(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes, Timestamp now) {
  if (std::none_of(schedule.weekdays.begin(), schedule.weekdays.end(), [](bool day) { return day; })) {
    return Timestamp();
  }
  const auto is_listed = [&schedule](const Timestamp& time) {
    return schedule.weekdays[GetDayOfWeek(GetDate(time))];
  };
  const Timestamp today = Make(GetDate(now), schedule.timeOfDay);
  Timestamp previous = today;
  for (int day = 0; day < kWeeklySearchDays && !(is_listed(previous) && previous < now); ++day) {
    previous = Later(previous, -kSecondsPerDay);
  }
  Timestamp next = today;
  for (int day = 0; day < kWeeklySearchDays && !(is_listed(next) && next >= now && next > last_run); ++day) {
    next = Later(next, kSecondsPerDay);
  }
  if (previous > last_run) {
    // A missed run stays due until its window ends, and never once the next occurrence has come.
    const std::int64_t minutes_to_next = (next.Seconds() - previous.Seconds()) / 60;
    const int window = static_cast<int>(std::min<std::int64_t>(minutes_to_next, retry_minutes));
    if (!IsMinutesElapsed(previous, window, now)) {
      return previous;
    }
  }
  return next;
}

// A period is a span of real time: EVERY steps in UTC from the instant of its first run, which the
// settings give in the zone's wall-clock time, so that a zone's change of offset neither stretches nor
// shortens one period.
NextRunTimes CalculateEveryInUtc(BatchSchedule schedule, const IBatchTimezoneConverter& converter,
                                 Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                 Timestamp now) {
  const Timestamp first = converter.ToUtc(Make(schedule.date, schedule.timeOfDay));
  if (!first.IsValid()) {
    return NextRunTimes{};
  }
  schedule.date = GetDate(first);
  schedule.timeOfDay = GetTimeOfDay(first);
  schedule.effectiveFrom = settings_from;
  const Timestamp utc_time = CalculateEffectiveNextRun(schedule, previous_start, retry_minutes, now);
  if (!utc_time.IsValid() || utc_time <= previous_start) {
    return NextRunTimes{converter.FromUtc(utc_time), Timestamp()};
  }
  return NextRunTimes{converter.FromUtc(utc_time), utc_time};
}

// Whether the zone day `date` is one on which the rule of a MONTHLY, MONTHLYWEEK or WEEKLY schedule runs.
bool IsRunDay(const BatchSchedule& schedule, const Date& date) {
  switch (schedule.type) {
    case kScheduleMonthly:
      return ClampDayOfMonth(date.year, date.month, schedule.parameter) == date;
    case kScheduleMonthlyWeek:
      return NthWeekdayOfMonth(date.year, date.month, schedule.parameter, schedule.weekday) == date;
    case kScheduleWeekly:
      return schedule.weekdays[GetDayOfWeek(date)];
    default:
      return false;
  }
}

}  // namespace

Date NthWeekdayOfMonth(int year, int month, int week, int weekday) {
  const int first = GetDayOfWeek(Date{year, month, 1});
  const int day = first <= weekday ? weekday - first + 1 : 8 - first + weekday;
  return Date{year, month, day + 7 * (week - 1)};
}

Timestamp CalculateNextRun(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes,
                           Timestamp now) {
  if (!schedule.enabled) {
    return Timestamp();
  }
  retry_minutes = std::max(retry_minutes, 0);
  switch (schedule.type) {
    case kScheduleOnce:
      return NextOnce(schedule, last_run, retry_minutes, now);
    case kScheduleEvery:
      return NextEvery(schedule, last_run, retry_minutes, now);
    case kScheduleMonthly:
      return NextMonthDay(schedule, last_run, retry_minutes, now);
    case kScheduleMonthlyWeek:
      return NextMonthWeek(schedule, last_run, retry_minutes, now);
    case kScheduleWeekly:
      return NextWeekly(schedule, last_run, retry_minutes, now);
    case kScheduleNone:
      break;
  }
  return Timestamp();
}

Timestamp CalculateEffectiveNextRun(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes,
                                    Timestamp now) {
  const Timestamp from = schedule.effectiveFrom;
  // A ONCE run made under earlier settings is not a run of these.
  if (schedule.type == kScheduleOnce && last_run < from) {
    last_run = Timestamp();
  }
  Timestamp next = CalculateNextRun(schedule, last_run, retry_minutes, now);
  // Each occurrence before the settings took effect is skipped by taking it as the last run; one skip
  // alone could still leave the following occurrence before them.
  for (int skipped = 0; next.IsValid() && next < from; ++skipped) {
    if (skipped == kMaxSkippedOccurrences) {
      return Timestamp();
    }
    next = CalculateNextRun(schedule, next, retry_minutes, now);
  }
  return next;
}

NextRunTimes CalculateNextRunInUtc(const std::string& settings, const IBatchTimezoneConverter& converter,
                                   Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                   Timestamp now) {
  return CalculateNextRunInUtc(ParseBatchSchedule(settings, Timestamp()), converter, settings_from,
                               previous_start, retry_minutes, now);
}

NextRunTimes CalculateNextRunInUtc(BatchSchedule schedule, const IBatchTimezoneConverter& converter,
                                   Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                   Timestamp now) {
  // A previous start later than now is the clock having gone back (set by hand, by NTP or from the
  // server's time): the schedule goes on from now rather than waiting for the clock to pass it again.
  if (previous_start.IsValid() && previous_start > now) {
    previous_start = now;
  }
  // As ParseBatchSchedule does: a disabled schedule keeps no time of effect.
  if (schedule.enabled) {
    schedule.effectiveFrom = converter.FromUtc(settings_from);
  }
  if (schedule.type == kScheduleEvery) {
    return CalculateEveryInUtc(std::move(schedule), converter, settings_from, previous_start, retry_minutes,
                               now);
  }
  const Timestamp zone_time = CalculateEffectiveNextRun(schedule, converter.FromUtc(previous_start),
                                                        retry_minutes, converter.FromUtc(now));
  const Timestamp utc_time = converter.ToUtc(zone_time);
  if (utc_time.IsValid() && utc_time <= previous_start) {
    return NextRunTimes{zone_time, Timestamp()};
  }
  return NextRunTimes{zone_time, utc_time};
}

bool IsRunTimeOfSchedule(const std::string& settings, const IBatchTimezoneConverter& converter,
                         Timestamp utc_start) {
  if (!utc_start.IsValid()) {
    return false;
  }
  BatchSchedule schedule;
  try {
    schedule = ParseBatchSchedule(settings, Timestamp());
  } catch (const std::exception&) {
    return false;
  }
  if (!schedule.enabled) {
    return false;
  }
  switch (schedule.type) {
    case kScheduleOnce:
      return converter.ToUtc(Make(schedule.date, schedule.timeOfDay)) == utc_start;
    case kScheduleEvery: {
      const Timestamp first = converter.ToUtc(Make(schedule.date, schedule.timeOfDay));
      const std::int64_t period = static_cast<std::int64_t>(schedule.parameter) * 60;
      return first.IsValid() && period > 0 && utc_start >= first &&
             (utc_start.Seconds() - first.Seconds()) % period == 0;
    }
    case kScheduleMonthly:
    case kScheduleMonthlyWeek:
    case kScheduleWeekly: {
      // The day's occurrence as the scheduler turns it into an instant: a wall-clock time the zone skips
      // or repeats still names the instant that the run was given.
      const Date day = GetDate(converter.FromUtc(utc_start));
      return IsRunDay(schedule, day) && converter.ToUtc(Make(day, schedule.timeOfDay)) == utc_start;
    }
    case kScheduleNone:
      break;
  }
  return false;
}

}  // namespace qxagent
