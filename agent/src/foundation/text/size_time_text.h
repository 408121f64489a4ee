// Text forms of byte counts and times for log lines: FormatSize, FormatTime, FormatTm, FileTimeToTimeT.
//
// Threads:  all functions use no shared state and may run on any thread.
// Errors:   none raise except on a failed allocation; a time that cannot be shown gives "".
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace qxagent {

// A byte count for people: "500 bytes (500)", "1.5 KB (1536)". The value is divided by 1024 while it is
// at least 1024 and rounded up to one decimal, so 1048575 bytes read "1024 KB (1048575)".
std::string FormatSize(std::uint64_t bytes);

// `seconds` broken down in UTC and written with the strftime `pattern`; "" when it cannot be broken down.
std::string FormatTime(std::time_t seconds, std::string_view pattern);

// `tm` written with the strftime `pattern`. Gives "" when a field is out of range (seconds 0-60,
// minutes 0-59, hours 0-23, day of month 1-31, month 0-11), for an empty pattern, and for a pattern
// whose output is empty or longer than 64 KiB.
std::string FormatTm(const std::tm& tm, std::string_view pattern);

// A file time as calendar seconds, truncated.
std::time_t FileTimeToTimeT(std::filesystem::file_time_type file_time);

}  // namespace qxagent
