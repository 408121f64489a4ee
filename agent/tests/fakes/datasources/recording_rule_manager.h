// RecordingRuleManager: an IRuleManager that applies nothing, keeps the rules messages it is handed and
// answers GetRules with the document the test stored, as "rules.json" would hold it. A hook runs on each
// Start, Stop and OnRules (after the message is recorded), to trace the call or to raise from it.
//
// Threads: calls and accessors are safe from any thread; the hooks are given at construction and run
// outside the lock.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "datasources/rule_manager.h"
#include "foundation/json/json.h"

namespace qxtest {

class RecordingRuleManager final : public qxagent::IRuleManager {
 public:
  struct Hooks {
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void(const qxagent::Json& message)> on_rules;
  };

  RecordingRuleManager() = default;
  explicit RecordingRuleManager(Hooks hooks) : hooks_(std::move(hooks)) {}

  void Start() override {
    if (hooks_.start) {
      hooks_.start();
    }
  }
  void Stop() override {
    if (hooks_.stop) {
      hooks_.stop();
    }
  }
  void OnRules(qxagent::Json message) override {
    {
      const std::lock_guard lock(mutex_);
      received_.push_back(message);
    }
    if (hooks_.on_rules) {
      hooks_.on_rules(message);
    }
  }
  qxagent::Json GetRules() override {
    const std::lock_guard lock(mutex_);
    return stored_;
  }

  // What GetRules answers from now on.
  void SetStored(qxagent::Json rules) {
    const std::lock_guard lock(mutex_);
    stored_ = std::move(rules);
  }
  // The messages given to OnRules, in order.
  std::vector<qxagent::Json> Received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Constant after construction.
  const Hooks hooks_{};
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  qxagent::Json stored_;
  std::vector<qxagent::Json> received_;
};

}  // namespace qxtest
