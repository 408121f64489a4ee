// Deadlines of a child's waits on the steady clock. A limit may be as long as the caller likes
// (milliseconds::max() stands for none), so a deadline saturates at the clock's last time point instead
// of overflowing into the past.
//
// Threads: a pure function; any thread. Errors: none. Blocking: none.
#pragma once

#include <chrono>

namespace process_tools::unix_like {

// `start` + `span`, held at the largest time point instead of overflowing; a negative span gives `start`.
inline std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point start,
                                                           std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  if (start == Clock::time_point::max() || span.count() < 0) {
    return span.count() < 0 ? start : Clock::time_point::max();
  }
  const auto room = Clock::time_point::max() - start;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= span) {
    return Clock::time_point::max();
  }
  return start + span;
}

}  // namespace process_tools::unix_like
