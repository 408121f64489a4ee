// ScriptedEngines: an engine maker for pool and manager tests whose engines answer at once with
// {"ran": <the query's "tag">}, record every query they run, and obey three members of the query:
// "block" (wait at the gate until the test opens it, or until the pool's stop predicate is true, which
// fails it with 1540), "throw" (throw an int, which is no std::exception), "exit_code" (fail as a script
// with that exit code, 1541) and "result" (return that value instead). Queries without any id go to the
// agent's own engine maker, which refuses them; so does the ordering switch, which really switches
// `ordering`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "datasources/data_source_engine.h"
#include "datasources/query_ordering.h"
#include "foundation/errors/errors.h"
#include "foundation/json/json.h"

namespace qxtest {

class ScriptedEngines {
 public:
  explicit ScriptedEngines(std::shared_ptr<qxagent::IMutableDataSourceOrdering> ordering)
      : agent_maker_(qxagent::MakeDataSourceEngineMaker(std::move(ordering))) {}

  std::shared_ptr<qxagent::IDataSourceEngineMaker> Maker() {
    return qxagent::MakeGenericEngineMaker(
        [this](qxagent::Json query,
               qxagent::DataSourceStopFunc stop) -> std::shared_ptr<qxagent::IDataSourceEngine> {
          const std::string id = qxagent::GetMessageId(query);
          if (id.empty() || id == "set_default_query_ordering") {
            Record(query);
            return agent_maker_->MakeDataSourceEngine(query, stop);
          }
          return qxagent::MakeGenericEngine(
              [this, query, stop](const qxagent::Json&) { return Run(query, stop); });
        });
  }

  // Every query an engine was made for, in order.
  std::vector<qxagent::Json> Ran() const {
    const std::lock_guard lock(mutex_);
    return ran_;
  }

  std::size_t RanCount() const {
    const std::lock_guard lock(mutex_);
    return ran_.size();
  }

  qxagent::Json LastRan() const {
    const std::lock_guard lock(mutex_);
    return ran_.empty() ? qxagent::Json() : ran_.back();
  }

  // Waits until a blocking query has reached the gate; false after `timeout`.
  bool WaitForBlocked(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return blocked_.try_acquire_for(timeout);
  }

  // Lets one blocked query go on.
  void Open() { gate_.release(); }

 private:
  void Record(const qxagent::Json& query) {
    const std::lock_guard lock(mutex_);
    ran_.push_back(query);
  }

  qxagent::Json Run(const qxagent::Json& query, const qxagent::DataSourceStopFunc& stop) {
    Record(query);
    if (query["block"].bool_value()) {
      blocked_.release();
      while (!gate_.try_acquire_for(std::chrono::milliseconds(10))) {
        if (stop && stop()) {
          throw qxerrors::quorvex_error(qxerrors::kRuleEngineTerminated);
        }
      }
    }
    if (query["throw"].bool_value()) {
      throw 42;
    }
    if (query["exit_code"].is_number()) {
      throw qxerrors::quorvex_error(qxerrors::kRuleEngineExitCode, query["exit_code"].int_value());
    }
    if (!query["result"].is_null()) {
      return query["result"];
    }
    return qxagent::Json(qxagent::Json::object{{"ran", query["tag"]}});
  }

  const std::shared_ptr<qxagent::IDataSourceEngineMaker> agent_maker_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<qxagent::Json> ran_;
  std::counting_semaphore<> blocked_{0};
  std::counting_semaphore<> gate_{0};
};

}  // namespace qxtest
