// Next-run computation: when a parsed schedule (schedule_string.h) runs next, given its last run, its
// retry window and now.
//
// The rules work on zone time points (time_zone_converter.h): Timestamps whose UTC calendar fields are the
// wall-clock date and time in the schedule's zone, so that a day is always 86400 seconds and a run at
// 09:00 stays at 09:00 across daylight-saving changes. CalculateNextRunInUtc does the conversions.
//
// Retry minutes R: a run whose time has passed is still due while fewer than R minutes have passed since
// it (EVERY: fewer than the smaller of R and its period; WEEKLY: the smaller of R and the time until the
// next occurrence). R 0 gives no late window at all; a negative R counts as 0.
//
// Threads:  pure functions; any thread (the converter's own rules apply to CalculateNextRunInUtc).
// Errors:   only CalculateNextRunInUtc raises, for a settings text that ParseBatchSchedule refuses.
#pragma once

#include <string>

#include "batch/schedule_string.h"
#include "batch/time_zone_converter.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// How many occurrences before the schedule's effectiveFrom are skipped at most; when even the last of them
// lies before it, there is no run until a later computation.
inline constexpr int kMaxSkippedOccurrences = 64;

// The next run as a zone time point, or a time that is not valid (0 or -1) when none is due. `last_run` and
// `now` are zone time points; `last_run` is not valid when the schedule never ran. Occurrences before the
// schedule's effectiveFrom are skipped, and a ONCE run made before it does not count as its run.
Timestamp CalculateEffectiveNextRun(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes,
                                    Timestamp now);

// The rule of the schedule's type alone, without effectiveFrom:
//   ONCE:        its time, unless it ran or its window has passed.
//   EVERY:       the occurrence still in its window, else the next one, but always later than `last_run`.
//   MONTHLY:     last month's occurrence when its date is later than the last run's and it is still in its
//                window; else this month's unless it ran on that date or its window has passed; else next
//                month's. A day the month lacks becomes its last day.
//   MONTHLYWEEK: as MONTHLY, on the week-th weekday of each month.
//   WEEKLY:      the latest listed day's occurrence before now while it is later than the last run and in
//                its window; else the first listed day's occurrence from now on that is later than the
//                last run, searched over eight days (after which today's time eight days on is the result).
//   A disabled schedule, an EVERY period below 1 and a WEEKLY list without days have no run.
Timestamp CalculateNextRun(const BatchSchedule& schedule, Timestamp last_run, int retry_minutes,
                           Timestamp now);

// The week-th (1-4) given weekday (0 Sunday to 6 Saturday) of the month; for week 1 to 4 the day is 1-28.
Date NthWeekdayOfMonth(int year, int month, int week, int weekday);

struct NextRunTimes {
  // What the rules computed, a zone time point; not valid when they found no run.
  Timestamp zone_time;
  // The run as the true instant; not valid when there is no run.
  Timestamp utc_time;
};

// One schedule's next run from UTC inputs, as the batch scheduler needs it: `settings` is parsed with
// `settings_from` (when the settings took effect) moved into the zone as its effectiveFrom, `previous_start`
// (the last run handed over, not valid when none) and `now` are moved into the zone, and the result is
// moved back to UTC. A run whose UTC time is not later than `previous_start` counts as no run (`utc_time`
// 0), so that each occurrence is handed over once, also where the zone's clock repeats an hour; a later
// computation finds the next one. A `previous_start` later than `now` is the clock having gone back: it
// counts as `now`, so that the schedule goes on from now. EVERY steps its period in UTC from the instant
// of its first run, whatever the zone; the other types keep their wall-clock times in the zone.
// Raises quorvex_error (schedule codes) for a settings text that ParseBatchSchedule refuses.
NextRunTimes CalculateNextRunInUtc(const std::string& settings, const IBatchTimezoneConverter& converter,
                                   Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                   Timestamp now);

// The same for a schedule that ParseBatchSchedule made already, whatever its effectiveFrom: `settings_from`
// moved into the zone replaces it. For a caller that parses each settings text once and computes often.
NextRunTimes CalculateNextRunInUtc(BatchSchedule schedule, const IBatchTimezoneConverter& converter,
                                   Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                   Timestamp now);

// Whether `settings`, in the zone of `converter`, give a run at the UTC instant `utc_start`: the schedule is
// enabled and its rule has an occurrence then (ONCE: its time; EVERY: a whole number of periods, in UTC,
// from its first run; MONTHLY, MONTHLYWEEK and WEEKLY: the AT time on a day the rule names, as the zone's
// wall clock reads it). Neither the retry window nor the time the settings took effect is weighed: a run
// that this says yes to is one the settings would have started at its time. A settings text that
// ParseBatchSchedule refuses gives false.
bool IsRunTimeOfSchedule(const std::string& settings, const IBatchTimezoneConverter& converter,
                         Timestamp utc_start);

}  // namespace qxagent
