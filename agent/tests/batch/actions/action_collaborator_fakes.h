// The data-source manager the batch actions reach outside themselves: one rule per key and no other
// call expected.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  unexpected.set_rules = FakeDataSourceManager::UnexpectedCall("SetRules");
  unexpected.run_query = FakeDataSourceManager::UnexpectedCall("RunQuery");
  unexpected.force_run = FakeDataSourceManager::UnexpectedCall("ForceRun");
  return std::make_shared<FakeDataSourceManager>(FakeDataSourceManager::RulesByKey(std::move(rules)),
                                                 std::move(unexpected));
}

}  // namespace qxtest
