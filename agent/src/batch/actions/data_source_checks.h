// The data-source checks of deploy actions and their skip checks: the installed software (rule "1000")
// and the missing updates (rule "1004") that the data-source subsystem computes from the server's alert
// rules. A call looks the rule up, turns it into a data-source query, hands it to the query pool and
// waits for its result against a deadline of 15 minutes and the run's stop predicate, polling every
// 100 ms; the result comes back unchanged.
//
// Threads:   the calls run on the batch run's thread; the query runs on the pool's worker, and the two
//            meet only through the future. No lock is held while waiting. A cache slot is not locked:
//            its skip-check maker is used by one thread at a time.
// Ownership: the context holds the manager and the pool weakly and locks them at each use. A query
//            that is given up (deadline, stop) stays with the pool; its result is dropped.
// Errors:    quorvex_error with the function's timed-out code when the deadline passes (also when the
//            result comes a moment later), its terminated code on a stop or when the manager or the pool
//            is gone; the query's own error passes unchanged.
// Blocking:  up to the deadline.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "foundation/json/json.h"

namespace qxagent {

// What the action makers lend to their data-source checks.
struct DataSourceCheckContext {
  std::weak_ptr<IDataSourceManager> manager;
  std::weak_ptr<IDataSourcePool> pool;
  // True when the run must stop; an empty function never stops.
  std::function<bool()> stop_requested;
};

// {"datasource_id": rule "query_id", "name", "eval_code", "code_lang"}: four strings, "" for a member that
// is missing or not a string.
Json MakeDataSourceQuery(const Json& rule);

// The result of the rule under `key`, for skip checks (1305 timed out, 1306 terminated).
Json RunDataSourceCheck(const DataSourceCheckContext& context, const std::string& key);

// The result of rule "1000" (1307 timed out, 1308 terminated).
Json GetInstalledSoftware(const DataSourceCheckContext& context);

// The result of rule "1004" (1314 timed out, 1315 terminated).
Json GetMissingUpdates(const DataSourceCheckContext& context);

// One cached result of a skip-check maker: the first successful load is kept (null included) and
// returned by every later Get; a load that throws leaves the slot empty, so the next Get loads again.
class DataSourceCacheSlot {
 public:
  Json Get(const std::function<Json()>& load);

 private:
  Json value_;
  bool loaded_ = false;
};

}  // namespace qxagent
