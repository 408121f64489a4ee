// WallClock and SteadyClock: the two clocks a component is handed, so that a test can tell it the time.
// Every part that reads the time takes one of the two, with the real clock as default
// (std::chrono::system_clock::now, std::chrono::steady_clock::now), and turns the reading into the unit
// its stored files and messages carry (whole seconds, milliseconds, time_t) where it uses it, with the
// conversions below.
//
// A wall clock is what stamps, deadlines kept in files and schedules follow; it moves when the system
// clock is set. A steady clock never goes back and is what waits and timeouts measure.
//
// Threads:  the real clocks may be read from any thread at once; a test's clock is as safe as it makes it.
// Errors:   nothing raises.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>

#include "foundation/time/date_time.h"

namespace qxagent {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Whole seconds since 1970, cut as NowSeconds cuts them.
inline Timestamp ToTimestamp(std::chrono::system_clock::time_point time) {
  return Timestamp(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

// The wall time of a count of seconds: for clocks that tests set in seconds.
inline std::chrono::system_clock::time_point ToWallTime(Timestamp time) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(time.Seconds()));
}

// Whole milliseconds since 1970: the unit of busy windows and of the message queue's stamps.
inline long long ToMilliseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

inline std::chrono::system_clock::time_point MillisecondsToWallTime(long long milliseconds) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
}

inline std::time_t ToTimeT(std::chrono::system_clock::time_point time) {
  return std::chrono::system_clock::to_time_t(time);
}

}  // namespace qxagent
