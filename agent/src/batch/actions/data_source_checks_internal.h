// The one wait behind the data-source checks, with its deadline and poll interval as parameters so that
// tests can use short ones; the public functions pass 15 minutes and 100 ms.
#pragma once

#include <chrono>
#include <string>

#include "batch/actions/data_source_checks.h"
#include "foundation/json/json.h"

namespace qxagent {

// Polls the manager for the rule under `key` until it exists, enqueues its query once and waits for the
// future, all before `deadline` (on the steady clock, from the call) and while the stop predicate is false.
Json WaitForRuleResult(const DataSourceCheckContext& context, const std::string& key, int timed_out_code,
                       int terminated_code, std::chrono::milliseconds deadline,
                       std::chrono::milliseconds poll);

}  // namespace qxagent
