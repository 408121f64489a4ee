/*
 * Turns a settings line into a BatchSchedule and back. One regular expression decides the shape of
 * the whole text; the numbers it captured are then range-checked in a fixed order: schedule type,
 * time of day, DATE, and last whether a date is present where the type needs one. The first
 * failing check throws its own code, so the order of the steps decides which error a text with
 * several faults reports.
 */
#include "batch/schedule_string.h"

#include <fmt/format.h>

#include <charconv>
#include <regex>
#include <system_error>

#include "foundation/errors/errors.h"
#include "foundation/text/split_string.h"

namespace qxagent {
namespace {

using qxerrors::quorvex_error;

// The index is the weekday number used throughout, 0 for Sunday. The spelling must match the names
// in the grammar, or formatted text would no longer parse.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLowerDayNames[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Groups of the grammar's pattern.
enum Group : std::size_t {
  // The values are the positions of the opening parentheses in the pattern, counted from the left,
  // so a group added or removed there shifts every number after it.
  kState = 1,  // ENABLED or DISABLED
  kEveryMinutes = 4,
  kOnce = 5,
  kOnceYear = 7,
  kOnceMonth = 8,
  kOnceDay = 9,
  kMonthlyDay = 10,
  kMonthlyWeekNumber = 11,
  kMonthlyWeekDay = 12,
  kWeeklyList = 13,
  kAtHour = 17,
  kAtMinute = 18,
  kAtSecond = 19,
  kDate = 20,
  kDateYear = 21,
  kDateMonth = 22,
  kDateDay = 23,
};

// Compiled on first use and only read afterwards, which std::regex allows from many threads at once.
const std::regex& Grammar() {
  static const std::regex grammar(
      R"(^(ENABLED|DISABLED)( (EVERY:(\d+)|(ONCE)(:(\d{4})-(\d{2})-(\d{2}))?|MONTHLY:(\d+)|)"
      R"(MONTHLYWEEK:(\d+):(Sun|Mon|Tue|Wed|Thu|Fri|Sat)|)"
      R"(WEEKLY:((Sun|Mon|Tue|Wed|Thu|Fri|Sat)(,(Sun|Mon|Tue|Wed|Thu|Fri|Sat))*)) )"
      R"(AT:(\d{2})-(\d{2})-(\d{2})( DATE:(\d{4})-(\d{2})-(\d{2}))?)?$)",
      std::regex::ECMAScript);
  return grammar;
}

// The decimal digits of a matched group as an int. The grammar admits any number of digits, so a value
// beyond an int is refused as malformed rather than wrapped into some other schedule.
int ReadNumber(const std::ssub_match& digits) {
  // The group must have taken part in the match, because its first character is dereferenced.
  // 2147483647 is still accepted; 2147483648 makes from_chars report an error.
  int value = 0;
  const auto [end, error] = std::from_chars(&*digits.first, &*digits.first + digits.length(), value);
  if (error != std::errc() || end != &*digits.first + digits.length()) {
    throw quorvex_error(qxerrors::kScheduleInvalidFormat);
  }
  return value;
}

// ONCE's own date and DATE go through the same checks but report different codes, so the caller
// passes its set.
struct DateCodes {
  int year_too_early;
  int month_out_of_range;
  int day_does_not_exist;
};

Date ReadDate(const std::smatch& match, std::size_t year_group, const DateCodes& codes) {
  const Date date{ReadNumber(match[year_group]), ReadNumber(match[year_group + 1]),
                  ReadNumber(match[year_group + 2])};
  // This also keeps year 0 out of parsed dates, which the parser and the formatter both take to
  // mean that no date was given.
  if (date.year < 1600) {
    throw quorvex_error(codes.year_too_early);
  }
  if (date.month < 1 || date.month > 12) {
    throw quorvex_error(codes.month_out_of_range);
  }
  // The month is known to be 1 to 12 here. 2023-02-30 gets this far and fails on the day.
  if (!IsValidDayOfMonth(date)) {
    throw quorvex_error(codes.day_does_not_exist);
  }
  return date;
}

void ReadScheduleType(const std::smatch& match, BatchSchedule& schedule) {
  if (match[kEveryMinutes].matched) {
    schedule.type = kScheduleEvery;
    schedule.parameter = ReadNumber(match[kEveryMinutes]);
    if (schedule.parameter < 1) {
      throw quorvex_error(qxerrors::kScheduleEveryNotPositive);
    }
  } else if (match[kOnce].matched) {
    schedule.type = kScheduleOnce;
    if (match[kOnceYear].matched) {
      schedule.date = ReadDate(match, kOnceYear,
                               {qxerrors::kScheduleOnceYearTooEarly, qxerrors::kScheduleOnceMonthOutOfRange,
                                qxerrors::kScheduleOnceDayDoesNotExist});
    }
  } else if (match[kMonthlyDay].matched) {
    schedule.type = kScheduleMonthly;
    schedule.parameter = ReadNumber(match[kMonthlyDay]);
    if (schedule.parameter < 1 || schedule.parameter > 31) {
      throw quorvex_error(qxerrors::kScheduleMonthlyDayOutOfRange);
    }
  } else if (match[kMonthlyWeekNumber].matched) {
    schedule.type = kScheduleMonthlyWeek;
    schedule.parameter = ReadNumber(match[kMonthlyWeekNumber]);
    if (schedule.parameter < 1 || schedule.parameter > 4) {
      throw quorvex_error(qxerrors::kScheduleMonthlyWeekOutOfRange);
    }
    schedule.ParseWeekday(match[kMonthlyWeekDay].str());
    // The grammar allows one name here, so the first set flag is the day: MONTHLYWEEK:2:Tue gives
    // parameter 2, weekdays[2] set and weekday 2.
    for (int day = 0; day < 7; ++day) {
      if (schedule.weekdays[day]) {
        schedule.weekday = day;
        break;
      }
    }
  } else if (match[kWeeklyList].matched) {
    schedule.type = kScheduleWeekly;
    schedule.ParseWeekday(match[kWeeklyList].str());
  } else {
    // A bare "ENABLED" ends here, since the grammar makes everything after the first word
    // optional.
    throw quorvex_error(qxerrors::kScheduleUnsupportedType);
  }
}

void ReadTimeOfDay(const std::smatch& match, BatchSchedule& schedule) {
  schedule.timeOfDay = {ReadNumber(match[kAtHour]), ReadNumber(match[kAtMinute]),
                        ReadNumber(match[kAtSecond])};
  // Upper bounds are enough: each group is two digits without a sign, so no value is below 0.
  if (schedule.timeOfDay.hour > 23) {
    throw quorvex_error(qxerrors::kScheduleAtHourOutOfRange);
  }
  if (schedule.timeOfDay.minute > 59) {
    throw quorvex_error(qxerrors::kScheduleAtMinuteOutOfRange);
  }
  if (schedule.timeOfDay.second > 59) {
    throw quorvex_error(qxerrors::kScheduleAtSecondOutOfRange);
  }
}

}  // namespace

void BatchSchedule::ParseWeekday(const std::string& list) {
  weekdays.fill(false);
  std::string lower = list;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const std::string& piece : SplitString(lower, ",")) {
    for (int day = 0; day < 7; ++day) {
      if (piece == kLowerDayNames[day]) {
        weekdays[day] = true;
      }
    }
  }
}

bool BatchSchedule::IsMinutesInRange(int minutes) {
  return minutes > 0 && minutes <= 43200;
}

BatchSchedule ParseBatchSchedule(const std::string& settings, Timestamp effective_from) {
  if (settings.size() > kMaxScheduleTextLength) {
    throw quorvex_error(qxerrors::kScheduleInvalidFormat);
  }
  // The match holds iterators into `settings`, not copies, so the text must stay unchanged until
  // the last group is read.
  std::smatch match;
  if (!std::regex_match(settings, match, Grammar())) {
    throw quorvex_error(qxerrors::kScheduleInvalidFormat);
  }
  BatchSchedule schedule;
  // Leaving here skips every range check: "DISABLED EVERY:0 AT:99-99-99" is accepted and gives the
  // default record, without `effective_from`.
  if (match[kState].str() == "DISABLED") {
    return schedule;
  }
  schedule.enabled = true;
  // This has to come before ReadTimeOfDay: it throws for a bare "ENABLED", whose AT groups matched
  // nothing and must not be read.
  ReadScheduleType(match, schedule);
  ReadTimeOfDay(match, schedule);
  if (match[kDate].matched) {
    schedule.date = ReadDate(match, kDateYear,
                             {qxerrors::kScheduleDateYearTooEarly, qxerrors::kScheduleDateMonthOutOfRange,
                              qxerrors::kScheduleDateDayDoesNotExist});
  }
  // The test waits until DATE has been read, because EVERY can get its date from nowhere else. The
  // monthly and weekly types may go without one.
  if ((schedule.type == kScheduleOnce || schedule.type == kScheduleEvery) && schedule.date.year == 0) {
    throw quorvex_error(qxerrors::kScheduleDateMissing);
  }
  schedule.effectiveFrom = effective_from;
  return schedule;
}

std::string FormatWeekdays(const std::array<bool, 7>& days) {
  std::string text;
  // Days come out in week order, whatever order they were given in: "Fri,Mon,Fri" is written back
  // as "Mon,Fri".
  for (int day = 0; day < 7; ++day) {
    if (days[day]) {
      text += text.empty() ? "" : ",";
      text += kDayNames[day];
    }
  }
  return text;
}

std::string FormatBatchSchedule(const BatchSchedule& schedule) {
  if (!schedule.enabled) {
    return "DISABLED";
  }
  std::string text = "ENABLED ";
  switch (schedule.type) {
    case kScheduleOnce:
      // ONCE's own date moves to the DATE part: "ENABLED ONCE:2024-05-01 AT:08-00-00" comes back
      // as "ENABLED ONCE AT:08-00-00 DATE:2024-05-01", which parses to the same record.
      text += "ONCE";
      break;
    case kScheduleMonthly:
      text += fmt::format("MONTHLY:{}", schedule.parameter);
      break;
    case kScheduleWeekly:
      text += fmt::format("WEEKLY:{}", FormatWeekdays(schedule.weekdays));
      break;
    case kScheduleEvery:
      text += fmt::format("EVERY:{}", schedule.parameter);
      break;
    case kScheduleMonthlyWeek:
      text += fmt::format("MONTHLYWEEK:{}:{}", schedule.parameter, FormatWeekdays(schedule.weekdays));
      break;
    case kScheduleNone:
      break;
  }
  const TimeOfDay& at = schedule.timeOfDay;
  text += fmt::format(" AT:{:02d}-{:02d}-{:02d}", at.hour, at.minute, at.second);
  if (schedule.date.year != 0) {
    text +=
        fmt::format(" DATE:{:04d}-{:02d}-{:02d}", schedule.date.year, schedule.date.month, schedule.date.day);
  }
  return text;
}

}  // namespace qxagent
