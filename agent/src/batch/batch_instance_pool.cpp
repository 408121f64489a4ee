#include "batch/batch_instance_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch/automation_records.h"
#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool_impl.h"
#include "foundation/log/logger.h"
#include "foundation/storage/file_storage.h"
#include "foundation/storage/memory_storage.h"

namespace qxagent {

namespace {

// A record without a valid start time or suffix names no run; it is logged and dropped.
bool HasRunKeys(const Json& batch_instance) {
  const std::string& name = batch_instance[record_keys::kId].string_value();
  if (!ParseDateTime(batch_instance[record_keys::kInstanceStartTime].string_value()).IsValid()) {
    QXLOG(qxlogger::TL::Info, "instance_start_time not found for {}", name);
    return false;
  }
  if (batch_instance[record_keys::kInstanceIdSuffix].string_value().empty()) {
    QXLOG(qxlogger::TL::Info, "instance_id_suffix not found for {}", name);
    return false;
  }
  return true;
}

}  // namespace

BatchInstancePool::BatchInstancePool(
    std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchInstanceMaker> instance_maker,
    BatchInstanceMaintainerMaker maintainer_maker, std::function<void()> on_completed, WallClock clock,
    std::chrono::milliseconds error_backoff, std::chrono::milliseconds max_error_backoff,
    std::filesystem::path instance_folders, std::shared_ptr<IStorage> ends_storage)
    : storage_(std::move(storage)),
      instance_maker_(std::move(instance_maker)),
      maintainer_maker_(std::move(maintainer_maker)),
      on_completed_(std::move(on_completed)),
      clock_(std::move(clock)),
      error_backoff_(error_backoff),
      max_error_backoff_(std::max(max_error_backoff, error_backoff)),
      instance_folders_(std::move(instance_folders)),
      ends_(ends_storage ? std::move(ends_storage) : MakeMemoryStorage(), clock_,
            // EndedRuns asks only from its own calls, each made with queue_mutex_ held.
            [this](const std::string& id) QX_REQUIRES(queue_mutex_) { return IsQueued(id); }) {}

BatchInstancePool::~BatchInstancePool() {
  std::shared_ptr<IListener> runner;
  std::shared_ptr<IListener> reporter;
  {
    MutexLock lock(queue_mutex_);
    closing_ = true;
    runner.swap(runner_);
    reporter.swap(reporter_);
  }
  pause_ended_.NotifyAll();
  runner.reset();
  reporter.reset();
}

void BatchInstancePool::Start() {
  MutexLock lock(queue_mutex_);
  if (stopped_ || runner_) {
    return;
  }
  QXLOG(qxlogger::TL::Info, "Starting BatchInstancePool");
  LoadQueue();
  RemoveUnqueuedFolders();
  reporter_ = MakeAsyncProcessor(
      [this](bool& done) {
        ReportWaitingInstances();
        done = true;
      },
      StopPolicy::Interrupt, error_backoff_, "qx-batch-report");
  runner_ = MakeAsyncProcessor(
      [this](bool& done) {
        ProcessQueueHead();
        MutexLock task_lock(queue_mutex_);
        // Back to back until the queue is empty; after Stop no further run starts.
        done = queue_.empty() || stopped_;
      },
      StopPolicy::Interrupt, error_backoff_, "qx-batch-run");
}

void BatchInstancePool::Stop() {
  QXLOG(qxlogger::TL::Info, "Stopping BatchInstancePool");
  std::shared_ptr<IListener> runner;
  std::shared_ptr<IListener> reporter;
  {
    MutexLock lock(queue_mutex_);
    stopped_ = true;
    runner.swap(runner_);
    reporter.swap(reporter_);
  }
  pause_ended_.NotifyAll();
  // Released outside the mutex: the running instance's stop predicate and the pass under way need it
  // before the threads can be joined.
  if (runner) {
    runner->Notify();
    runner.reset();
  }
  if (reporter) {
    reporter->Notify();
    reporter.reset();
  }
  QXLOG(qxlogger::TL::Info, "BatchInstancePool stopped");
}

void BatchInstancePool::AddBatchInstance(Json batch_instance) {
  Json::array records;
  records.push_back(std::move(batch_instance));
  AddBatchInstances(std::move(records));
}

void BatchInstancePool::AddBatchInstances(Json::array batch_instances) {
  std::erase_if(batch_instances, [](const Json& record) { return !HasRunKeys(record); });
  if (batch_instances.empty()) {
    return;
  }
  MutexLock lock(queue_mutex_);
  LoadQueue();
  // Each record joins the memory as it is admitted, so that the next is judged behind it; the file is
  // written once for all, and a failed write takes them out again: memory and file stay as they were.
  const std::size_t queued_before = queue_.size();
  bool stopped_by_server = false;
  for (Json& record : batch_instances) {
    if (Admits(record)) {
      stopped_by_server = stopped_by_server || ends_.IsStoppedByServer(GetBatchInstanceId(record));
      queue_.push_back(std::move(record));
    }
  }
  if (queue_.size() == queued_before) {
    return;
  }
  try {
    ForgetEndsOfQueuedFrom(queued_before);
    storage_->Write(Json::object{{kQueueKey, Json::array(queue_.begin(), queue_.end())}});
  } catch (...) {
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(queued_before), queue_.end());
    throw;
  }
  // A stop that came before its run was queued is stored now that it stops a queued run.
  if (stopped_by_server) {
    ends_.StoreEnds();
  }
  if (runner_) {
    runner_->Notify();
  }
  if (reporter_) {
    reporter_->Notify();
  }
}

void BatchInstancePool::LoadQueue() {
  if (loaded_) {
    return;
  }
  const Json stored = storage_->Read();
  queue_file_unreadable_ = storage_->IsUnreadable();
  std::deque<Json> queue;
  stored[kQueueKey].for_each_item([&queue](const Json& record) { queue.push_back(record); });
  queue.insert(queue.end(), queue_.begin(), queue_.end());
  queue_ = std::move(queue);
  ends_.LoadEnds();
  QXLOG(qxlogger::TL::Info, "BatchInstancePool started");
  loaded_ = true;
}

void BatchInstancePool::ForgetEndsOfQueuedFrom(std::size_t first) {
  std::vector<std::string> ids;
  for (std::size_t i = first; i < queue_.size(); ++i) {
    ids.push_back(GetBatchInstanceId(queue_[i]));
  }
  ends_.ForgetEndsOf(ids);
}

bool BatchInstancePool::Admits(const Json& batch_instance) const {
  const std::string id = GetBatchInstanceId(batch_instance);
  if (IsQueued(id)) {
    QXLOG(qxlogger::TL::Info, "Batch instance {} is already queued; not queued again", id);
    return false;
  }
  if (HasEnded(batch_instance)) {
    QXLOG(qxlogger::TL::Info, "Batch instance {} has left the queue already; not queued again", id);
    return false;
  }
  if (const std::string waiting = WaitingRunOf(batch_instance[record_keys::kId].string_value());
      !waiting.empty()) {
    QXLOG(qxlogger::TL::Info,
          "Batch instance {} is not queued: batch instance {} of the same automation waits", id, waiting);
    return false;
  }
  return true;
}

bool BatchInstancePool::IsQueued(const std::string& id) const {
  for (const Json& record : queue_) {
    if (GetBatchInstanceId(record) == id) {
      return true;
    }
  }
  return false;
}

std::string BatchInstancePool::WaitingRunOf(const std::string& automation_id) const {
  for (std::size_t i = 1; i < queue_.size(); ++i) {
    if (queue_[i][record_keys::kId].string_value() == automation_id) {
      return GetBatchInstanceId(queue_[i]);
    }
  }
  return "";
}

// A queue file of another shape is damage, not an empty queue: read as one, it would delete the folders
// of the runs it lost.
std::shared_ptr<IStorage> MakeInstancePoolStorage(const std::filesystem::path& states_folder) {
  return MakeFileStorage(states_folder / "instance_pool.json", [](const Json& document) -> std::string {
    if (!document.is_object()) {
      return ObjectShape(document);
    }
    const Json& queue = document[BatchInstancePool::kQueueKey];
    if (!queue.is_array()) {
      return fmt::format("its member \"{}\" is not an array", BatchInstancePool::kQueueKey);
    }
    const bool records = !queue.any_item([](const Json& record) { return !record.is_object(); });
    return records
               ? std::string()
               : fmt::format("an item of its member \"{}\" is not an object", BatchInstancePool::kQueueKey);
  });
}

// Lost, the ends would let a run that has ended be queued and run again.
std::shared_ptr<IStorage> MakeInstancePoolEndsStorage(const std::filesystem::path& states_folder) {
  return MakeFileStorage(states_folder / "instance_pool_ends.json", ObjectShape);
}

Timestamp EndedRunRememberedUntil(const Json& batch_instance) {
  const Timestamp start = ParseDateTime(batch_instance[record_keys::kInstanceStartTime].string_value());
  if (!start.IsValid()) {
    return Timestamp();
  }
  // In 64 bits: the largest retry text reads as the largest int, and one more minute must not wrap to a
  // time long past. The end stays one that the ends file can write and read back.
  const std::int64_t minutes = std::max<std::int64_t>(ReadRetryMinutes(batch_instance), 1) + 1;
  const std::int64_t latest = MakeTimestamp(9999, 12, 31, 23, 59, 59).Seconds();
  return Timestamp(std::min(start.Seconds() + minutes * 60, std::max(latest, start.Seconds())));
}

std::shared_ptr<IBatchInstancePool> MakeBatchInstancePool(
    std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchInstanceMaker> instance_maker,
    BatchInstanceMaintainerMaker maintainer_maker, std::function<void()> on_completed, WallClock clock,
    std::chrono::milliseconds error_backoff, std::chrono::milliseconds max_error_backoff,
    std::filesystem::path instance_folders, std::shared_ptr<IStorage> ends_storage) {
  return std::make_shared<BatchInstancePool>(std::move(storage), std::move(instance_maker),
                                             std::move(maintainer_maker), std::move(on_completed),
                                             std::move(clock), error_backoff, max_error_backoff,
                                             std::move(instance_folders), std::move(ends_storage));
}

}  // namespace qxagent
