// RandomSource: the draws behind the connection's random delays (the random part of the refresh interval,
// the busy window an unusable server value gives, the stretch of the pause between connection cycles).
// A source is seeded from std::random_device when it is made, never from the clock: agents that start, or
// reconnect after a server restart, in the same second must still draw different delays, or they come
// back to the server together at every refresh.
//
// Threads:  a source may be drawn from on any thread; its mutex guards the engine.
// Errors:   making a source throws std::exception when the system has no source of entropy.
// Blocking: nothing waits but for the mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#include "foundation/system/mutex.h"

namespace qxagent {

class RandomSource {
 public:
  RandomSource();
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;

  // A whole number from 0 to bound - 1, each equally likely; 0 when bound is below 1.
  std::int64_t Below(std::int64_t bound);

  // `pause` stretched by a random part of up to half of it: from pause to 1.5 * pause, both included, in
  // whole milliseconds. A pause of 0 or less is returned as it is.
  std::chrono::milliseconds Stretch(std::chrono::milliseconds pause);

 private:
  Mutex mutex_;
  std::mt19937_64 engine_ QX_GUARDED_BY(mutex_);
};

// The source of this process, made at its first use.
RandomSource& ProcessRandomSource();

}  // namespace qxagent
