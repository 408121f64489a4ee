// RecordingBatchInstancePool: a batch instance pool that runs nothing and records what it is given, for
// the tests of the batch scheduler and of the parts' start and stop order. Thread-safe: the scheduler's
// worker adds, the test reads and waits; the start and stop hooks run outside the lock and may raise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "batch/batch_instance_pool.h"

namespace qxtest {

class RecordingBatchInstancePool : public qxagent::IBatchInstancePool {
 public:
  void Start() override {
    std::function<void()> hook;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++starts_;
      hook = on_start_;
    }
    if (hook) {
      hook();
    }
  }
  void Stop() override {
    std::function<void()> hook;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      hook = on_stop_;
    }
    if (hook) {
      hook();
    }
  }

  // Runs the hook first (outside the lock); refuses the record, as a failed queue write does, while
  // failing adds are set.
  void AddBatchInstance(qxagent::Json batch_instance) override {
    AddBatchInstances(qxagent::Json::array{std::move(batch_instance)});
  }

  // One pass's records: all recorded, or none when the add fails; each passes the hook.
  void AddBatchInstances(qxagent::Json::array batch_instances) override {
    std::function<void(const qxagent::Json&)> hook;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      hook = on_add_;
      ++adds_;
      if (failing_adds_ > 0) {
        --failing_adds_;
        throw std::runtime_error("queue file cannot be written");
      }
    }
    if (hook) {
      for (const qxagent::Json& record : batch_instances) {
        hook(record);
      }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    records_.insert(records_.end(), batch_instances.begin(), batch_instances.end());
    changed_.notify_all();
  }

  void ReviseWaitingRuns(const qxagent::Json& schedule_items,
                         const qxagent::WaitingRunJudge& /*isStillScheduled*/,
                         const qxagent::WithdrawnRunsListener& /*onWithdrawing*/) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    revisions_.emplace_back(schedule_items);
  }

  void StopBatchInstance(qxagent::Json message) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    stops_.push_back(std::move(message));
  }

  std::vector<qxagent::Json> Records() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<qxagent::Json> Stops() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  // The schedule items of each ReviseWaitingRuns, in order.
  std::vector<qxagent::Json> Revisions() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return revisions_;
  }
  // The calls that added records, one or several at a time (failed ones included).
  int Adds() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return adds_;
  }
  int Starts() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  void Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }
  // The next `count` adds raise an error and record nothing.
  void FailNextAdds(int count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failing_adds_ = count;
  }
  // Called with each record before it is recorded.
  void OnAdd(std::function<void(const qxagent::Json&)> hook) {
    const std::lock_guard<std::mutex> lock(mutex_);
    on_add_ = std::move(hook);
  }
  void OnStart(std::function<void()> hook) {
    const std::lock_guard<std::mutex> lock(mutex_);
    on_start_ = std::move(hook);
  }
  void OnStop(std::function<void()> hook) {
    const std::lock_guard<std::mutex> lock(mutex_);
    on_stop_ = std::move(hook);
  }
  // Waits until at least `count` records were added; false after `timeout`.
  bool WaitForRecords(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<qxagent::Json> records_;
  std::vector<qxagent::Json> stops_;
  std::vector<qxagent::Json> revisions_;
  int adds_ = 0;
  int starts_ = 0;
  int failing_adds_ = 0;
  std::function<void(const qxagent::Json&)> on_add_;
  std::function<void()> on_start_;
  std::function<void()> on_stop_;
};

}  // namespace qxtest
