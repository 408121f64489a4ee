/*
 * Draws uniform numbers from one mutex-guarded engine, seeded once at construction; Stretch gets
 * its random part through Below.
 */
#include "transport/random_source.h"

namespace qxagent {

RandomSource::RandomSource() {
  std::random_device device;
  // 128 bits of the system's entropy; a braced list is evaluated in order.
  std::seed_seq seed{device(), device(), device(), device()};
  engine_.seed(seed);
}

std::int64_t RandomSource::Below(std::int64_t bound) {
  if (bound < 1) {
    return 0;
  }
  std::uniform_int_distribution<std::int64_t> distribution(0, bound - 1);
  MutexLock lock(mutex_);
  return distribution(engine_);
}

std::chrono::milliseconds RandomSource::Stretch(std::chrono::milliseconds pause) {
  if (pause.count() <= 0) {
    return pause;
  }
  // The + 1 makes the half itself reachable: 1000 ms adds 0 to 500, and 1 ms adds nothing.
  return pause + std::chrono::milliseconds(Below(pause.count() / 2 + 1));
}

RandomSource& ProcessRandomSource() {
  // Initialization is thread-safe; if the constructor throws, the next call tries again.
  static RandomSource source;
  return source;
}

}  // namespace qxagent
