// DataSourcePool: runs data-source queries one at a time, in priority order, on a worker of its own, and
// hands every caller a shared future of its query's result at once.
//
// Queries wait in rank order (query_ordering.h), arrival order kept within a rank. A query equivalent to
// one that still waits (same known kind and id) is not queued twice: the waiting entry keeps its place,
// takes the newer query's content, and both callers share its future (the second gets duplicate = true).
// A query equivalent to the one that runs is queued anew and runs again after it. A query with a
// "command_id" (a COMMAND, answered under its own "command_instance_id") is never merged either way: it
// queues behind its equivalents, in arrival order.
//
// The contract callers rely on: Enqueue returns at once; the future becomes ready exactly once, with the
// engine's result (the table form for a query without "datasource_id", the record form with one), or with
// the run's error, which get() raises. Dropping the future does not cancel the query.
//
// Threads:   Enqueue from any thread, also under the data-source manager's mutex (lock order: manager,
//            pool, ordering). Engines are made and run on the worker without the pool's lock, so queries
//            can be queued during a long script.
// Ownership: made by MakeDataSourcePool; owns its worker and its queue. Destruction sets the stop flag (a
//            running script sees it and fails with kRuleEngineTerminated), then drains: every query still
//            waiting fails with quorvex_error kOperationTerminated "Operation was terminated."; no future is
//            left broken.
// Errors:    Enqueue raises nothing of its own; every run error, of any type, goes to its future.
// Blocking:  Enqueue walks the waiting list under the pool's lock, calling the comparator; destruction
//            waits for the running query to end.
#pragma once

#include <future>
#include <memory>

#include "datasources/data_source_engine.h"
#include "datasources/query_ordering.h"
#include "foundation/json/json.h"

namespace qxagent {

struct DataSourceQueryFuture {
  // Ready once the query has run or has been failed.
  std::shared_future<Json> future;
  // True when the query was merged into an equivalent waiting one, whose future this is.
  bool duplicate = false;
};

class IDataSourcePool {
 public:
  virtual ~IDataSourcePool() = default;
  virtual DataSourceQueryFuture Enqueue(Json query) = 0;
};

// The pool; its worker starts at once. `query_less` is the agent's current-ordering comparator.
std::shared_ptr<IDataSourcePool> MakeDataSourcePool(std::shared_ptr<IDataSourceEngineMaker> engine_maker,
                                                    QueryLess query_less);

}  // namespace qxagent
