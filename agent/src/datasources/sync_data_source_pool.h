// SyncDataSourcePool: the query pool's queue without a thread. It keeps the waiting list in priority
// order (merging equivalent waiting queries, see data_source_pool.h) and runs the query at the head when
// its owner calls RunOnce. DataSourcePool runs it from its worker.
//
// Insert walk: from the front, pass every waiting entry that the comparator puts before the new query;
// at the first one it does not, the two are equivalent when the comparator does not put the new query
// before it either: merge; else insert there. The running entry is never merged into, and neither is a
// query with a "command_id" (nor one into it): each COMMAND instance runs and is answered on its own, so
// an equivalent one is passed over as if it came first.
//
// Threads:   Enqueue from any thread; RunOnce from one thread at a time. The pool's mutex guards both
//            lists and is held while the comparator runs and while a promise is fulfilled, never while an
//            engine is made or runs.
// Ownership: the engine maker, comparator and stop predicate are held for the queue's life.
// Errors:    nothing raises out of Enqueue or RunOnce: every outcome of a run ends in its promise. When the
//            stop predicate is true, the next query is failed with quorvex_error kOperationTerminated instead
//            of run.
// Blocking:  RunOnce lasts as long as the query's engine.
#pragma once

#include <functional>
#include <memory>

#include "datasources/data_source_engine.h"
#include "datasources/data_source_pool.h"
#include "datasources/query_ordering.h"
#include "foundation/json/json.h"

namespace qxagent {

class ISyncDataSourcePool {
 public:
  virtual ~ISyncDataSourcePool() = default;

  virtual DataSourceQueryFuture Enqueue(Json query) = 0;
  // Runs (or, while stopping, fails) the query at the head, if any; `idle` is then true when nothing
  // waits or runs.
  virtual void RunOnce(bool& idle) = 0;
};

std::shared_ptr<ISyncDataSourcePool> MakeSyncDataSourcePool(
    std::shared_ptr<IDataSourceEngineMaker> engine_maker, QueryLess query_less, DataSourceStopFunc stop);

}  // namespace qxagent
