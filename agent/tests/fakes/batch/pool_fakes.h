// Fakes for the batch instance pool's tests: an instance maker whose runs complete, return null, throw or
// block until released or stopped, and a maintainer maker that records each report and clean-up. Both
// write into one event log, so that a test can check the order in which the pool's threads did things.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch_instance_id.h"
#include "batch/batch_instance_maker.h"
#include "foundation/json/json.h"

namespace qxtest {

struct PoolEvent {
  // "run" (a Perform began), "stopped" (a blocked run saw its stop; the text names the reason), "pending",
  // "failure", "cleanup" or "completed" (the completion callback).
  std::string kind;
  // The batch instance id of the record; empty for "completed".
  std::string id;
  // The reason of "pending" and "failure".
  std::string text;

  friend bool operator==(const PoolEvent&, const PoolEvent&) = default;
  friend void PrintTo(const PoolEvent& event, std::ostream* out) {
    *out << "(" << event.kind << " " << event.id << " \"" << event.text << "\")";
  }
};

// What one Perform of a fake instance does.
enum class FakeRun {
  kComplete,    // returns {"status": "completed"}
  kReturnNull,  // returns null, as a run that stopped between actions
  kThrow,       // throws std::runtime_error
  kBlock,       // waits until Finish(id) (then completes) or its stop predicate turns (then null)
};

// The shared log and the scripts of the fakes. Thread-safe.
class PoolWorld {
 public:
  // The final reports of `id` fail, as when its run folder cannot be written.
  void FailReportsOf(const std::string& id) {
    const std::lock_guard lock(mutex_);
    failing_reports_.insert(id);
  }
  bool ReportsFail(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    return failing_reports_.contains(id);
  }

  void Record(PoolEvent event) {
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  std::vector<PoolEvent> Events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<PoolEvent> EventsOf(const std::string& kind) const {
    std::vector<PoolEvent> found;
    for (const PoolEvent& event : Events()) {
      if (event.kind == kind) {
        found.push_back(event);
      }
    }
    return found;
  }

  int Count(const std::string& kind, const std::string& id) const {
    int count = 0;
    for (const PoolEvent& event : Events()) {
      count += event.kind == kind && event.id == id ? 1 : 0;
    }
    return count;
  }

  // Waits until the log holds at least `count` events of that kind and id; false after the timeout.
  bool WaitForCount(const std::string& kind, const std::string& id, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const PoolEvent& event : events_) {
        seen += event.kind == kind && event.id == id ? 1 : 0;
      }
      return seen >= count;
    });
  }

  bool WaitFor(const std::string& kind, const std::string& id) { return WaitForCount(kind, id, 1); }

  // Waits until a run of `id` is inside Perform.
  bool WaitRunning(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_ == id; });
  }

  // The runs of `id`, in order; the default run once the script is used up.
  void Script(const std::string& id, std::vector<FakeRun> runs) {
    const std::lock_guard lock(mutex_);
    scripts_[id] = std::deque<FakeRun>(runs.begin(), runs.end());
  }
  void SetDefaultRun(FakeRun run) {
    const std::lock_guard lock(mutex_);
    default_run_ = run;
  }

  // Lets a blocked run of `id` (running now or later) complete.
  void Finish(const std::string& id) {
    {
      const std::lock_guard lock(mutex_);
      finished_.insert(id);
    }
    changed_.notify_all();
  }

  qxagent::Json Perform(const std::string& id, const qxagent::RunStopPredicate& stop) {
    const FakeRun run = Begin(id);
    qxagent::Json result;
    if (run == FakeRun::kComplete) {
      result = Completed();
    } else if (run == FakeRun::kBlock) {
      result = Block(id, stop);
    }
    End();
    if (run == FakeRun::kThrow) {
      throw std::runtime_error("fake run failed for " + id);
    }
    return result;
  }

  static qxagent::Json Completed() { return qxagent::Json::object{{"status", "completed"}}; }

 private:
  FakeRun Begin(const std::string& id) {
    FakeRun run;
    {
      const std::lock_guard lock(mutex_);
      auto& script = scripts_[id];
      run = script.empty() ? default_run_ : script.front();
      if (!script.empty()) {
        script.pop_front();
      }
      events_.push_back({"run", id, ""});
      running_ = id;
    }
    changed_.notify_all();
    return run;
  }

  // A blocked run that its stop predicate ended: "stopped" with the reason's name.
  void RecordStop(const std::string& id, qxagent::RunStop why) {
    static const std::map<qxagent::RunStop, std::string> kNames = {
        {qxagent::RunStop::kServerStop, "server"},
        {qxagent::RunStop::kDeadline, "deadline"},
        {qxagent::RunStop::kAgentShutdown, "shutdown"}};
    {
      const std::lock_guard lock(mutex_);
      events_.push_back({"stopped", id, kNames.at(why)});
    }
    changed_.notify_all();
  }

  void End() {
    {
      const std::lock_guard lock(mutex_);
      running_.clear();
    }
    changed_.notify_all();
  }

  // The stop predicate takes the pool's mutex, so it is asked without ours. Polling it is the only way:
  // the predicate cannot wake anyone. The deadline only bounds a failing test.
  qxagent::Json Block(const std::string& id, const qxagent::RunStopPredicate& stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (const qxagent::RunStop why = stop(); why != qxagent::RunStop::kNone) {
        RecordStop(id, why);
        return qxagent::Json();
      }
      std::unique_lock lock(mutex_);
      if (finished_.erase(id) != 0) {
        return Completed();
      }
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "run of " << id << " was never released";
    return qxagent::Json();
  }

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PoolEvent> events_;
  std::map<std::string, std::deque<FakeRun>> scripts_;
  FakeRun default_run_ = FakeRun::kComplete;
  std::set<std::string> finished_;
  std::set<std::string> failing_reports_;
  std::string running_;
};

class FakeInstance final : public IBatchAction {
 public:
  FakeInstance(std::shared_ptr<PoolWorld> world, std::string id, qxagent::RunStopPredicate stop)
      : world_(std::move(world)), id_(std::move(id)), stop_(std::move(stop)) {}

  qxagent::Json Perform(qxagent::Json) const override { return world_->Perform(id_, stop_); }

 private:
  const std::shared_ptr<PoolWorld> world_;
  const std::string id_;
  const qxagent::RunStopPredicate stop_;
};

// Makes FakeInstances of the world. The hook, given at construction, sees each record first; what it
// throws passes to the pool as a failed make.
class FakeInstanceMaker final : public qxagent::IBatchInstanceMaker {
 public:
  using Hook = std::function<void(const qxagent::Json& batch_instance)>;

  explicit FakeInstanceMaker(std::shared_ptr<PoolWorld> world, Hook hook = {})
      : world_(std::move(world)), hook_(std::move(hook)) {}

  std::shared_ptr<IBatchAction> MakeBatchInstance(qxagent::Json batch_instance,
                                                  qxagent::RunStopPredicate stop) const override {
    if (hook_) {
      hook_(batch_instance);
    }
    return std::make_shared<FakeInstance>(world_, qxagent::GetBatchInstanceId(batch_instance),
                                          std::move(stop));
  }

 private:
  // Constant after construction.
  const std::shared_ptr<PoolWorld> world_;
  const Hook hook_;
};

class RecordingMaintainer final : public qxagent::IBatchInstanceMaintainer {
 public:
  RecordingMaintainer(std::shared_ptr<PoolWorld> world, std::string id)
      : world_(std::move(world)), id_(std::move(id)) {}

  void ReportFailure(const std::string& reason) override {
    if (world_->ReportsFail(id_)) {
      world_->Record({"failed report", id_, reason});
      throw std::runtime_error("the run folder of " + id_ + " cannot be written");
    }
    world_->Record({"failure", id_, reason});
  }
  void ReportPending(const std::string& reason) override { world_->Record({"pending", id_, reason}); }
  void Cleanup() override { world_->Record({"cleanup", id_, ""}); }

 private:
  const std::shared_ptr<PoolWorld> world_;
  const std::string id_;
};

inline qxagent::BatchInstanceMaintainerMaker MakeRecordingMaintainerMaker(std::shared_ptr<PoolWorld> world) {
  return [world](qxagent::Json batch_instance) -> std::shared_ptr<qxagent::IBatchInstanceMaintainer> {
    return std::make_shared<RecordingMaintainer>(world, qxagent::GetBatchInstanceId(batch_instance));
  };
}

}  // namespace qxtest
