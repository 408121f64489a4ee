/*
 * Turns byte counts and times into text. A file time becomes a time_t through FileTimeToTimeT,
 * FormatTime breaks that down in UTC, and FormatTm checks the fields before strftime reads them.
 */
#include "foundation/text/size_time_text.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace qxagent {

namespace {

// strftime reports "did not fit" and "empty output" alike by 0, so the buffer growth needs a bound.
constexpr std::size_t kMaxFormattedTimeSize = 64 * 1024;

bool IsInRange(const std::tm& tm) {
  return tm.tm_sec >= 0 && tm.tm_sec <= 60 && tm.tm_min >= 0 && tm.tm_min <= 59 && tm.tm_hour >= 0 &&
         tm.tm_hour <= 23 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_mon >= 0 && tm.tm_mon <= 11;
}

}  // namespace

std::string FormatSize(std::uint64_t bytes) {
  static constexpr char kUnits[] = "bKMGTPE";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Even the largest 64-bit count stops at 16 with unit 6, 'E', so the index stays inside kUnits.
  while (value >= 1024) {
    value /= 1024;
    ++unit;
  }
  // 1100 bytes give 1.074, then ceil(10.74) / 10, shown as 1.1.
  value = std::ceil(value * 10) / 10;
  return fmt::format("{} {}{}({})", value, kUnits[unit], unit == 0 ? "ytes " : "B ", bytes);
}

std::string FormatTime(std::time_t seconds, std::string_view pattern) {
  // Zeroed so that a failed gmtime_r leaves day of month 0, which FormatTm rejects.
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return FormatTm(tm, pattern);
}

std::string FormatTm(const std::tm& tm, std::string_view pattern) {
  if (!IsInRange(tm) || pattern.empty()) {
    return "";
  }
  const std::string pattern_text(pattern);
  // Starting from an empty pattern, size would stay 0 and the loop would never end, hence the
  // check above.
  for (std::size_t size = 2 * pattern.size(); size <= kMaxFormattedTimeSize; size *= 2) {
    std::vector<char> buffer(size);
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), pattern_text.c_str(), &tm);
    if (length != 0) {
      return std::string(buffer.data(), length);
    }
  }
  return "";
}

std::time_t FileTimeToTimeT(std::filesystem::file_time_type file_time) {
  const auto system_time = std::chrono::file_clock::to_sys(file_time);
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(system_time));
}

}  // namespace qxagent
