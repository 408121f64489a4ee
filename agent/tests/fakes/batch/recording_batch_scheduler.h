// RecordingBatchScheduler: an IBatchScheduler for tests that keeps, in order, the documents given to
// SetSchedules and the messages given to StopBatchInstance.
//
// Threads:  every method from any thread; the Wait methods wake on each recorded document.
// Errors:   SetSchedules first runs the hook given at construction; what the hook throws passes to the
//           caller and the document is then not recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "batch/batch_scheduler.h"
#include "foundation/json/json.h"

namespace qxtest {

class RecordingBatchScheduler final : public qxagent::IBatchScheduler {
 public:
  using Hook = std::function<void(const qxagent::Json& automations)>;

  explicit RecordingBatchScheduler(Hook hook = {}) : hook_(std::move(hook)) {}

  void SetSchedules(const qxagent::Json& automations) override {
    if (hook_) {
      hook_(automations);
    }
    {
      const std::lock_guard lock(mutex_);
      schedules_.push_back(automations);
    }
    changed_.notify_all();
  }

  // The last document recorded; null before the first.
  qxagent::Json GetSchedules() const override {
    const std::lock_guard lock(mutex_);
    return schedules_.empty() ? qxagent::Json() : schedules_.back();
  }

  void StopBatchInstance(const qxagent::Json& message) override {
    const std::lock_guard lock(mutex_);
    stops_.push_back(message);
  }

  std::vector<qxagent::Json> Schedules() const {
    const std::lock_guard lock(mutex_);
    return schedules_;
  }

  std::vector<qxagent::Json> Stops() const {
    const std::lock_guard lock(mutex_);
    return stops_;
  }

  // Waits until `done` holds for the documents recorded so far; false after `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<qxagent::Json>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(schedules_); });
  }

  // Waits until at least `count` documents are recorded; false after `timeout`.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitUntil(
        [count](const std::vector<qxagent::Json>& schedules) { return schedules.size() >= count; }, timeout);
  }

 private:
  // Constant after construction.
  const Hook hook_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<qxagent::Json> schedules_;
  std::vector<qxagent::Json> stops_;
};

}  // namespace qxtest
