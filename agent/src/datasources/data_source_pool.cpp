#include "datasources/data_source_pool.h"

#include <atomic>
#include <utility>

#include "datasources/sync_data_source_pool.h"
#include "foundation/system/async_processor.h"

namespace qxagent {

namespace {

class DataSourcePool : public IDataSourcePool {
 public:
  DataSourcePool(std::shared_ptr<IDataSourceEngineMaker> engine_maker, QueryLess query_less)
      : queue_(MakeSyncDataSourcePool(std::move(engine_maker), std::move(query_less),
                                      [this] { return stopping_.load(); })),
        // Drain: at destruction the worker keeps running until the queue is empty, failing what waits.
        worker_(MakeAsyncProcessor([queue = queue_](bool& idle) { queue->RunOnce(idle); }, StopPolicy::Drain,
                                   kDefaultErrorBackoff, "qx-query-pool")) {}

  ~DataSourcePool() override {
    stopping_ = true;
    worker_.reset();
  }

  DataSourceQueryFuture Enqueue(Json query) override {
    DataSourceQueryFuture queued = queue_->Enqueue(std::move(query));
    worker_->Notify();
    return queued;
  }

 private:
  // Read by the worker and by running scripts through the queue's stop predicate; set by the destructor.
  std::atomic<bool> stopping_{false};
  // Constant after construction; released after the worker has ended.
  const std::shared_ptr<ISyncDataSourcePool> queue_;
  // Released first by the destructor, which joins the worker.
  std::shared_ptr<IListener> worker_;
};

}  // namespace

std::shared_ptr<IDataSourcePool> MakeDataSourcePool(std::shared_ptr<IDataSourceEngineMaker> engine_maker,
                                                    QueryLess query_less) {
  return std::make_shared<DataSourcePool>(std::move(engine_maker), std::move(query_less));
}

}  // namespace qxagent
