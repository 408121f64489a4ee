// Stand-ins for what the batch actions reach outside themselves: a data-source manager that holds one
// rule per key, a data-source pool that answers every query at once and records it, and a download
// manager that fails the test when anything calls it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "downloads/download_manager.h"
#include "foundation/json/json.h"

namespace qxtest {

// The rule under each key K has the query id "q-K", so a query names the rule it came from.
inline qxagent::Json MakeRule(const std::string& key) {
  return qxagent::Json::object{
      {"query_id", "q-" + key}, {"name", "rule " + key}, {"eval_code", "echo " + key}, {"code_lang", "bash"}};
}

class FakeDataSourceManager final : public qxagent::IDataSourceManager {
 public:
  explicit FakeDataSourceManager(std::vector<std::string> keys = {"1000", "1004"}) {
    for (const std::string& key : keys) {
      rules_[key] = MakeRule(key);
    }
  }
  void SetRules(qxagent::Json) override { ADD_FAILURE() << "SetRules called"; }
  qxagent::Json GetRules() override { return qxagent::Json(); }
  qxagent::Json GetRule(const std::string& key) override {
    const std::lock_guard lock(mutex_);
    const auto found = rules_.find(key);
    return found == rules_.end() ? qxagent::Json() : found->second;
  }
  void RunQuery(qxagent::Json) override { ADD_FAILURE() << "RunQuery called"; }
  bool HoldQuery(const qxagent::Json& /*query*/) override { return true; }
  void ReleaseQuery(const qxagent::Json& /*query*/) override {}
  void AnswerBusy(const qxagent::Json& /*query*/) override {}
  void ForceRun() override { ADD_FAILURE() << "ForceRun called"; }

 private:
  // Guarded by mutex_.
  std::mutex mutex_;
  std::map<std::string, qxagent::Json> rules_;
};

// Answers each query at once with what `answer` gives for it; an exception of `answer` becomes the
// query's error.
class FakeDataSourcePool final : public qxagent::IDataSourcePool {
 public:
  using Answer = std::function<qxagent::Json(const qxagent::Json& query)>;

  explicit FakeDataSourcePool(Answer answer = [](const qxagent::Json&) { return qxagent::Json::array{}; })
      : answer_(std::move(answer)) {}

  qxagent::DataSourceQueryFuture Enqueue(qxagent::Json query) override {
    std::promise<qxagent::Json> promise;
    try {
      promise.set_value(answer_(query));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
    const std::lock_guard lock(mutex_);
    queries_.push_back(std::move(query));
    return {promise.get_future().share(), false};
  }

  // The "datasource_id" of every query, in order.
  std::vector<std::string> QueriedIds() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const qxagent::Json& query : queries_) {
      ids.push_back(query["datasource_id"].string_value());
    }
    return ids;
  }

 private:
  const Answer answer_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<qxagent::Json> queries_;
};

// Batch actions hold the download manager and never call it on this platform.
class UnusableDownloadManager final : public qxagent::IDownloadManager {
 public:
  void Start() override { ADD_FAILURE() << "download manager started"; }
  void Stop() override { ADD_FAILURE() << "download manager stopped"; }
  void RequestDownload(qxagent::Json) override { ADD_FAILURE() << "download requested"; }
  void OnMetadataReceived(qxagent::Json) override { ADD_FAILURE() << "metadata handed on"; }
  qxagent::Json GetDownloadStatus(qxagent::Json) override {
    ADD_FAILURE() << "download status asked";
    return qxagent::Json();
  }
};

}  // namespace qxtest
