// RecordingAutomationManager: an IAutomationManager that schedules nothing, keeps the documents and stop
// messages it is handed in one list, in order, and answers GetSchedules with the document the test stored,
// as "automations.json" would hold it. A hook runs on each call (after its message is recorded), to trace
// it or to raise from it; StopBatchInstance can also be told to fail, as when the stop cannot be stored.
// Made over an inner manager (the real one), it also passes each call on after its hook, and GetSchedules
// answers what the inner one holds: a hook then runs before the real call, e.g. to hold Start back.
//
// Threads: calls and accessors are safe from any thread; the hooks and the inner manager are given at
// construction and run outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/automation_manager.h"
#include "foundation/json/json.h"

namespace qxtest {

class RecordingAutomationManager final : public qxagent::IAutomationManager {
 public:
  struct Hooks {
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void(const qxagent::Json& automations)> set_schedules;
    std::function<void(const qxagent::Json& message)> stop_batch_instance;
  };

  RecordingAutomationManager() = default;
  explicit RecordingAutomationManager(Hooks hooks,
                                      std::shared_ptr<qxagent::IAutomationManager> inner = nullptr)
      : hooks_(std::move(hooks)), inner_(std::move(inner)) {}

  void Start() override {
    if (hooks_.start) {
      hooks_.start();
    }
    if (inner_) {
      inner_->Start();
    }
  }
  void Stop() override {
    if (hooks_.stop) {
      hooks_.stop();
    }
    if (inner_) {
      inner_->Stop();
    }
  }
  void SetSchedules(const qxagent::Json& automations) override {
    Record(automations);
    if (hooks_.set_schedules) {
      hooks_.set_schedules(automations);
    }
    if (inner_) {
      inner_->SetSchedules(automations);
    }
  }
  qxagent::Json GetSchedules() const override {
    if (inner_) {
      return inner_->GetSchedules();
    }
    const std::lock_guard lock(mutex_);
    return stored_;
  }
  // Raises the error set by FailStopsWith after recording the message and running the hook.
  void StopBatchInstance(const qxagent::Json& message) override {
    Record(message);
    if (hooks_.stop_batch_instance) {
      hooks_.stop_batch_instance(message);
    }
    {
      const std::lock_guard lock(mutex_);
      if (!stop_error_.empty()) {
        throw std::runtime_error(stop_error_);
      }
    }
    if (inner_) {
      inner_->StopBatchInstance(message);
    }
  }

  // What GetSchedules answers from now on.
  void SetStored(qxagent::Json automations) {
    const std::lock_guard lock(mutex_);
    stored_ = std::move(automations);
  }
  // While `error` is not empty, StopBatchInstance raises it.
  void FailStopsWith(std::string error) {
    const std::lock_guard lock(mutex_);
    stop_error_ = std::move(error);
  }
  // The documents and stop messages handed to the manager, in order.
  std::vector<qxagent::Json> Received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Record(const qxagent::Json& message) {
    const std::lock_guard lock(mutex_);
    received_.push_back(message);
  }

  // Constant after construction.
  const Hooks hooks_{};
  const std::shared_ptr<qxagent::IAutomationManager> inner_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  qxagent::Json stored_;
  std::string stop_error_;
  std::vector<qxagent::Json> received_;
};

}  // namespace qxtest
