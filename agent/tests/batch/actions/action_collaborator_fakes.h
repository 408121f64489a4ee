// Stand-ins for what the batch actions reach outside themselves: a data-source manager that holds one
// rule per key and expects no other call, and a download manager that fails the test when anything calls
// it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "downloads/download_manager.h"
#include "fakes/datasources/fake_data_source_manager.h"
#include "foundation/json/json.h"

namespace qxtest {

// The rule under each key K has the query id "q-K", so a query names the rule it came from.
inline qxagent::Json MakeRule(const std::string& key) {
  return qxagent::Json::object{
      {"query_id", "q-" + key}, {"name", "rule " + key}, {"eval_code", "echo " + key}, {"code_lang", "bash"}};
}

// The data-source manager the actions see: the rules of `keys` (MakeRule), and no call but GetRule.
inline std::shared_ptr<FakeDataSourceManager> MakeActionRuleSource(const std::vector<std::string>& keys = {
                                                                       "1000", "1004"}) {
  std::map<std::string, qxagent::Json> rules;
  for (const std::string& key : keys) {
    rules[key] = MakeRule(key);
  }
  FakeDataSourceManager::Hooks unexpected;
  unexpected.setRules = FakeDataSourceManager::UnexpectedCall("SetRules");
  unexpected.runQuery = FakeDataSourceManager::UnexpectedCall("RunQuery");
  unexpected.forceRun = FakeDataSourceManager::UnexpectedCall("ForceRun");
  return std::make_shared<FakeDataSourceManager>(FakeDataSourceManager::RulesByKey(std::move(rules)),
                                                 std::move(unexpected));
}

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
