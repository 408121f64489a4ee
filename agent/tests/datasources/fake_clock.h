// FakeClock: the data-source manager's clock for tests. It tells the time it was set to and counts its
// reads, which the manager makes once at the very start of each pass: after two reads that follow a
// change, one whole pass has run after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxtest {

class FakeClock {
 public:
  explicit FakeClock(std::int64_t now) : now_(now) {}

  std::chrono::system_clock::time_point Now() {
    std::int64_t now = 0;
    {
      const std::lock_guard lock(mutex_);
      ++reads_;
      now = now_;
    }
    read_.notify_all();
    return qxagent::ToWallTime(qxagent::Timestamp(now));
  }

  void Set(std::int64_t now) {
    const std::lock_guard lock(mutex_);
    now_ = now;
  }

  // Waits until a pass has started and ended after this call; false after `timeout`.
  bool WaitForFullPass(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    const long long target = reads_ + 2;
    return read_.wait_for(lock, timeout, [&] { return reads_ >= target; });
  }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable read_;
  std::int64_t now_;
  long long reads_ = 0;
};

}  // namespace qxtest
