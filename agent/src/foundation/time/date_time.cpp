#include "foundation/time/date_time.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "foundation/system/mutex.h"
#include "foundation/time/date_time_internal.h"

namespace qxagent {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days before the first of each month in a common year.
constexpr std::int64_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Carries whole twelves of a zero-based month into the year, leaving a month index 0-11.
void NormaliseMonth(std::int64_t& year, std::int64_t& month_index) {
  year += month_index / 12;
  month_index %= 12;
  if (month_index < 0) {
    month_index += 12;
    --year;
  }
}

// Days from 1970-01-01 to the given civil date; the month index is 0-11, the day may be out of range and
// carries. Valid for every year that fits in an int.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month_index, std::int64_t day) {
  // Shift the year to start in March so that the leap day is the last day of the shifted year.
  const std::int64_t y = month_index < 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t shifted_month = month_index < 2 ? month_index + 10 : month_index - 2;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468 + (day - 1);
}

// Far beyond any year the C library can break down, and small enough that a day either side cannot
// overflow.
constexpr std::int64_t kLocalTimeLimit = std::int64_t{1} << 60;

// The offset east of UTC in force at the instant, as localtime_r reports it; false when it cannot.
bool LocalOffset(std::int64_t instant, long& offset) {
  const std::time_t seconds = static_cast<std::time_t>(instant);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return false;
  }
  offset = local.tm_gmtoff;
  return true;
}

bool BreakDownUtc(const Timestamp& time, std::tm& fields) {
  const std::time_t seconds = static_cast<std::time_t>(time.Seconds());
  return gmtime_r(&seconds, &fields) != nullptr;
}

// The six fields of a valid time in one of the two layouts; all zeros for a time that is not valid.
std::string FormatFields(const Timestamp& time, const char* layout) {
  std::tm fields{};
  if (!time.IsValid() || !BreakDownUtc(time, fields)) {
    return fmt::format(fmt::runtime(layout), 0, 0, 0, 0, 0, 0);
  }
  return fmt::format(fmt::runtime(layout), static_cast<long long>(fields.tm_year) + 1900, fields.tm_mon + 1,
                     fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

// `text` laid out as `layout`, where each 'd' stands for one ASCII digit and any other byte for itself;
// the six runs of digits are the year, month, day, hour, minute and second. Matched by hand: compiling
// a std::regex for it cost every agent some 1.7 million instructions at its handshake.
Timestamp ParseFields(const std::string& text, std::string_view layout) {
  if (text.size() != layout.size()) {
    return Timestamp();
  }
  std::array<int, 6> fields{};
  std::size_t field = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char c = text[i];
    if (layout[i] != 'd') {
      if (c != layout[i]) {
        return Timestamp();
      }
      continue;
    }
    if (c < '0' || c > '9') {
      return Timestamp();
    }
    fields[field] = fields[field] * 10 + (c - '0');
    if (i + 1 == layout.size() || layout[i + 1] != 'd') {
      ++field;
    }
  }
  return MakeTimestamp(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
}

bool IsLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// localtime_r reads the zone only once per process; this follows a zone changed since then, as mktime
// would on its own, but reads it again only when it may have changed. The C library's zone is one for
// the whole process, and so is what watches it.
void FollowZoneChanges() {
  struct Watch {
    Mutex mutex;
    detail::ZoneChangeDetector detector QX_GUARDED_BY(mutex);
  };
  static Watch watch;
  const MutexLock lock(watch.mutex);
  if (watch.detector.Changed(std::getenv("TZ"))) {
    ::tzset();
  }
}

}  // namespace

namespace detail {

ZoneChangeDetector::ZoneChangeDetector(std::filesystem::path zone_file,
                                       std::chrono::steady_clock::duration check_interval, SteadyClock now)
    : zone_file_(std::move(zone_file)), check_interval_(check_interval), now_(std::move(now)) {}

bool ZoneChangeDetector::Changed(const char* tz) {
  bool changed = first_;
  first_ = false;
  const bool tz_changed = tz == nullptr ? tz_.has_value() : (!tz_ || *tz_ != tz);
  if (tz_changed) {
    changed = true;
    tz_ = tz == nullptr ? std::nullopt : std::optional<std::string>(tz);
    // Unset again: the file may have changed meanwhile, so the next look must not wait.
    last_check_.reset();
  }
  if (tz != nullptr) {
    return changed;
  }
  const auto now = now_();
  if (last_check_ && now - *last_check_ < check_interval_) {
    return changed;
  }
  last_check_ = now;
  std::string identity = ZoneFileIdentity();
  if (identity != file_identity_) {
    file_identity_ = std::move(identity);
    changed = true;
  }
  return changed;
}

std::string ZoneChangeDetector::ZoneFileIdentity() const {
  // stat follows a link, so a link pointed at another zone changes the identity too.
  struct stat status {};
  if (::stat(zone_file_.c_str(), &status) != 0) {
    return "";
  }
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", status.st_dev, status.st_ino, status.st_size,
                     status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                     status.st_ctim.tv_nsec);
}

}  // namespace detail

bool operator>(const Date& left, const Date& right) {
  if (left.year != right.year) {
    return left.year > right.year;
  }
  if (left.month != right.month) {
    return left.month > right.month;
  }
  return left.day > right.day;
}

Timestamp NowSeconds() {
  const auto now = std::chrono::system_clock::now();
  return Timestamp(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

Timestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1970) {
    return Timestamp(-1);
  }
  // Years counted from 1900 and a zero-based month, as the C library's tm holds them.
  std::int64_t y = static_cast<std::int64_t>(year) - 1900;
  std::int64_t month_index = static_cast<std::int64_t>(month) - 1;
  NormaliseMonth(y, month_index);
  // Leap days up to and including this year's count only once February is over.
  const std::int64_t leap_year = month_index > 1 ? y + 1 : y;
  const std::int64_t days = kDaysBeforeMonth[month_index] + day - 1 + (y - 70) * 365 + (leap_year - 69) / 4 -
                            (leap_year - 1) / 100 + (leap_year + 299) / 400;
  const std::int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
  return Timestamp(seconds < 0 ? -1 : seconds);
}

std::string FormatDateTime(const Timestamp& time) {
  return FormatFields(time, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}");
}

std::string FormatDateTimeForFileName(const Timestamp& time) {
  return FormatFields(time, "{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}");
}

Timestamp ParseDateTime(const std::string& text) {
  return ParseFields(text, "dddd/dd/dd dd:dd:dd");
}

Timestamp ParseFileNameDateTime(const std::string& text) {
  return ParseFields(text, "dddd-dd-dd_dd-dd-dd");
}

Timestamp UtcToLocal(Timestamp time) {
  const std::time_t seconds = static_cast<std::time_t>(time.Seconds());
  FollowZoneChanges();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return time;
  }
  return Timestamp(time.Seconds() + local.tm_gmtoff);
}

Timestamp LocalToUtc(Timestamp time) {
  // Not mktime: with tm_isdst -1 it settles a skipped or repeated wall time by a guess that earlier calls
  // leave behind, and where daylight saving is negative (Europe/Dublin) it maps a skipped time backwards.
  // The offsets in force a day either side tell instead whether the wall time is unique, repeated or
  // skipped; no zone changes its offset twice within that span.
  const std::int64_t wall = time.Seconds();
  if (wall < -kLocalTimeLimit || wall > kLocalTimeLimit) {
    return Timestamp(-1);
  }
  FollowZoneChanges();
  long before = 0;
  long after = 0;
  if (!LocalOffset(wall - kSecondsPerDay, before) || !LocalOffset(wall + kSecondsPerDay, after)) {
    return Timestamp(-1);
  }
  // The earlier offset first: of a repeated wall time it gives the first instant.
  for (const long offset : {before, after}) {
    long in_force = 0;
    if (LocalOffset(wall - offset, in_force) && in_force == offset) {
      return Timestamp(wall - offset);
    }
  }
  // A skipped wall time, read with the offset of before the change: it lands after the gap.
  return Timestamp(wall - before);
}

Date GetDate(const Timestamp& time) {
  std::tm fields{};
  if (!BreakDownUtc(time, fields)) {
    return Date();
  }
  return Date{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
}

TimeOfDay GetTimeOfDay(const Timestamp& time) {
  std::tm fields{};
  if (!BreakDownUtc(time, fields)) {
    return TimeOfDay();
  }
  return TimeOfDay{fields.tm_hour, fields.tm_min, fields.tm_sec};
}

int GetDayOfWeek(const Date& date) {
  std::int64_t year = date.year;
  std::int64_t month_index = static_cast<std::int64_t>(date.month) - 1;
  NormaliseMonth(year, month_index);
  const std::int64_t days = DaysFromCivil(year, month_index, date.day);
  // 1970-01-01 was a Thursday (4).
  const std::int64_t weekday = (days + 4) % 7;
  return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

bool IsDue(const Timestamp& run_time, const Timestamp& now) {
  return run_time.IsValid() && now.IsValid() && now >= run_time;
}

bool IsMinutesElapsed(const Timestamp& start, int minutes, const Timestamp& now) {
  // Both are positive, so the difference cannot overflow.
  return start.IsValid() && now.IsValid() &&
         now.Seconds() - start.Seconds() >= static_cast<std::int64_t>(minutes) * 60;
}

bool IsValidDayOfMonth(int year, int month, int day) {
  if (day <= 0) {
    return false;
  }
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return day <= 31;
    case 4:
    case 6:
    case 9:
    case 11:
      return day <= 30;
    case 2:
      return day <= (IsLeapYear(year) ? 29 : 28);
    default:
      return false;
  }
}

bool IsValidDayOfMonth(const Date& date) {
  return IsValidDayOfMonth(date.year, date.month, date.day);
}

Date ClampDayOfMonth(int year, int month, int day) {
  if (day <= 31) {
    while (!IsValidDayOfMonth(year, month, day) && day >= 28) {
      --day;
    }
  }
  return Date{year, month, day};
}

Date ClampDayOfMonth(const Date& date) {
  return ClampDayOfMonth(date.year, date.month, date.day);
}

}  // namespace qxagent
