#include "datasources/sync_data_source_pool.h"

#include <exception>
#include <list>
#include <optional>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"

namespace qxagent {

namespace {

struct Entry {
  explicit Entry(Json waiting_query)
      : query(std::move(waiting_query)), future(promise.get_future().share()) {}

  Json query;
  std::promise<Json> promise;
  std::shared_future<Json> future;
};

class SyncDataSourcePool : public ISyncDataSourcePool {
 public:
  SyncDataSourcePool(std::shared_ptr<IDataSourceEngineMaker> engine_maker, QueryLess query_less,
                     DataSourceStopFunc stop)
      : engine_maker_(std::move(engine_maker)), query_less_(std::move(query_less)), stop_(std::move(stop)) {}

  DataSourceQueryFuture Enqueue(Json query) override {
    MutexLock lock(mutex_);
    auto position = waiting_.begin();
    while (position != waiting_.end() &&
           (query_less_(position->query, query) || IsUnmergedEquivalent(position->query, query))) {
      ++position;
    }
    if (position != waiting_.end() && !query_less_(query, position->query)) {
      QXLOG(qxlogger::TL::Info, "Data source query already enqueued, updating existing configuration");
      position->query = std::move(query);
      return DataSourceQueryFuture{position->future, true};
    }
    const auto added = waiting_.emplace(position, std::move(query));
    return DataSourceQueryFuture{added->future, false};
  }

  void RunOnce(bool& idle) override {
    RunNext();
    MutexLock lock(mutex_);
    idle = waiting_.empty() && !running_.has_value();
  }

 private:
  // A waiting query equivalent to the new one that it must not be merged with: a COMMAND
  // is one instance that the server waits for under its own "command_instance_id", so it is passed
  // over like a query of its rank and the new one queues behind it. So is a batch action's check beside a
  // query that is answered without its records: the one run would give one of them the wrong form.
  bool IsUnmergedEquivalent(const Json& waiting, const Json& query) const QX_REQUIRES(mutex_) {
    return (HasCommandId(query) || HasCommandId(waiting) ||
            ReadsEveryRecord(query) != ReadsEveryRecord(waiting)) &&
           !query_less_(query, waiting);
  }

  void RunNext() {
    Json query;
    {
      MutexLock lock(mutex_);
      if (!running_.has_value()) {
        if (waiting_.empty()) {
          return;
        }
        running_.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      query = running_->query;
    }
    if (stop_ && stop_()) {
      Finish([](std::promise<Json>& promise) {
        promise.set_exception(
            std::make_exception_ptr(qxerrors::quorvex_error(qxerrors::kOperationTerminated)));
      });
      return;
    }
    try {
      std::shared_ptr<IDataSourceEngine> engine = engine_maker_->MakeDataSourceEngine(query, stop_);
      if (!engine) {
        throw qxerrors::quorvex_error(qxerrors::kDataSourceEngineUnsupported);
      }
      Json result = engine->Process(Json());
      Finish([&result](std::promise<Json>& promise) { promise.set_value(std::move(result)); });
    } catch (...) {
      Finish(
          [error = std::current_exception()](std::promise<Json>& promise) { promise.set_exception(error); });
    }
  }

  // Fulfils the running entry's promise and lets the entry go, under the pool's lock.
  template <typename Fulfil>
  void Finish(Fulfil&& fulfil) {
    MutexLock lock(mutex_);
    fulfil(running_->promise);
    running_.reset();
  }

  // Constant after construction.
  const std::shared_ptr<IDataSourceEngineMaker> engine_maker_;
  const QueryLess query_less_;
  const DataSourceStopFunc stop_;

  Mutex mutex_;
  // A list, so that an entry keeps its address while the walk passes it.
  std::list<Entry> waiting_ QX_GUARDED_BY(mutex_);
  std::optional<Entry> running_ QX_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<ISyncDataSourcePool> MakeSyncDataSourcePool(
    std::shared_ptr<IDataSourceEngineMaker> engine_maker, QueryLess query_less, DataSourceStopFunc stop) {
  return std::make_shared<SyncDataSourcePool>(std::move(engine_maker), std::move(query_less),
                                              std::move(stop));
}

}  // namespace qxagent
