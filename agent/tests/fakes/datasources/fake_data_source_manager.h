// FakeDataSourceManager: a data-source manager that answers GetRule with what the test's rule function
// gives, records every call, and calls the test's hook for each kind of call. A hook can trace the call
// into a shared list, look at the process's state at that moment, or fail the test where a call is not
// expected (UnexpectedCall).
//
// Threads:   any thread. The rule function runs on the caller's thread; a hook runs on the caller's
//            thread under the fake's lock, after the call is recorded, so that whoever sees a hook's
//            effect also sees the record (a hook must not call the fake). The Wait methods wait for
//            calls from other threads.
// Ownership: the rule function and the hooks are given at construction and do not change.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "datasources/data_source_manager.h"
#include "foundation/json/json.h"

namespace qxtest {

class FakeDataSourceManager final : public qxagent::IDataSourceManager {
 public:
  // The rule under `key`; `lookup` counts the GetRule calls from 1, this one included.
  using RuleAnswer = std::function<qxagent::Json(const std::string& key, int lookup)>;

  struct Hooks {
    std::function<void(const qxagent::Json& rules)> set_rules;
    std::function<void(const qxagent::Json& query)> run_query;
    std::function<void(const qxagent::Json& query)> answer_busy;
    std::function<void()> force_run;
  };

  // No rule function: every rule is null.
  explicit FakeDataSourceManager(RuleAnswer rule_answer = nullptr, Hooks hooks = {})
      : rule_answer_(std::move(rule_answer)), hooks_(std::move(hooks)) {}

  // The rules of `rules` by key; null for any other key.
  static RuleAnswer RulesByKey(std::map<std::string, qxagent::Json> rules) {
    return [rules = std::move(rules)](const std::string& key, int /*lookup*/) {
      const auto found = rules.find(key);
      return found == rules.end() ? qxagent::Json() : found->second;
    };
  }

  // Null for the first `null_lookups` lookups (a rule that has not come yet), then `rule` for every key.
  static RuleAnswer RuleAfter(int null_lookups, qxagent::Json rule) {
    return [null_lookups, rule = std::move(rule)](const std::string& /*key*/, int lookup) {
      return lookup <= null_lookups ? qxagent::Json() : rule;
    };
  }

  // A hook that fails the test, naming the call.
  static auto UnexpectedCall(std::string call) {
    return [call = std::move(call)](const auto&... /*arguments*/) { ADD_FAILURE() << call << " called"; };
  }

  void SetRules(qxagent::Json rules) override {
    Record([&] {
      set_rules_.push_back(std::move(rules));
      if (hooks_.set_rules) {
        hooks_.set_rules(set_rules_.back());
      }
    });
  }

  qxagent::Json GetRules() override { return qxagent::Json(); }

  qxagent::Json GetRule(const std::string& key) override {
    int lookup = 0;
    Record([&] {
      lookups_.push_back(key);
      lookup = static_cast<int>(lookups_.size());
    });
    return rule_answer_ ? rule_answer_(key, lookup) : qxagent::Json();
  }

  void RunQuery(qxagent::Json query) override {
    Record([&] {
      queries_.push_back(std::move(query));
      if (hooks_.run_query) {
        hooks_.run_query(queries_.back());
      }
    });
  }

  bool HoldQuery(const qxagent::Json& /*query*/) override { return true; }
  void ReleaseQuery(const qxagent::Json& /*query*/) override {}

  void AnswerBusy(const qxagent::Json& query) override {
    Record([&] {
      busy_answers_.push_back(query);
      if (hooks_.answer_busy) {
        hooks_.answer_busy(query);
      }
    });
  }

  void ForceRun() override {
    Record([&] {
      ++force_runs_;
      if (hooks_.force_run) {
        hooks_.force_run();
      }
    });
  }

  // The documents given to SetRules, in order.
  std::vector<qxagent::Json> SetRulesCalls() const { return Get(set_rules_); }
  // The keys of every GetRule, in order.
  std::vector<std::string> RuleLookups() const { return Get(lookups_); }
  // The queries given to RunQuery, in order.
  std::vector<qxagent::Json> Queries() const { return Get(queries_); }
  // The queries given to AnswerBusy, in order.
  std::vector<qxagent::Json> BusyAnswers() const { return Get(busy_answers_); }
  int ForceRuns() const { return Get(force_runs_); }

  // Wait until SetRules, ForceRun came `count` times in all; false after `timeout`.
  bool WaitForSetRules(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return set_rules_.size() >= count; });
  }
  bool WaitForForceRuns(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return force_runs_ >= count; });
  }

 private:
  template <typename Change>
  void Record(Change change) {
    {
      const std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  template <typename Value>
  Value Get(const Value& value) const {
    const std::lock_guard lock(mutex_);
    return value;
  }

  // Constant after construction.
  const RuleAnswer rule_answer_;
  const Hooks hooks_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::vector<qxagent::Json> set_rules_;
  std::vector<std::string> lookups_;
  std::vector<qxagent::Json> queries_;
  std::vector<qxagent::Json> busy_answers_;
  int force_runs_ = 0;
};

}  // namespace qxtest
