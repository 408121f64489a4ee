#include "batch/batch_instance_pool.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/automation_records.h"
#include "batch/batch_instance_id.h"
#include "foundation/file_storage.h"
#include "foundation/logger.h"
#include "foundation/message_texts.h"

namespace qxagent {

namespace {

constexpr char kQueueKey[] = "queue";
constexpr char kStatusKey[] = "status";
constexpr char kCompleted[] = "completed";

// A missing, empty or unparsable deadline never passes; one equal to the current second has passed.
bool IsCompletionDeadlinePassed(const Json& batchInstance, Timestamp now) {
  const Timestamp deadline =
      ParseDateTime(batchInstance[record_keys::kInstanceCompletionDeadline].string_value());
  return deadline.IsValid() && now >= deadline;
}

class BatchInstancePool final : public IBatchInstancePool {
 public:
  BatchInstancePool(std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchInstanceMaker> instanceMaker,
                    BatchInstanceMaintainerMaker maintainerMaker, std::function<void()> onCompleted,
                    std::function<Timestamp()> clock, std::chrono::milliseconds errorBackoff)
      : storage_(std::move(storage)),
        instance_maker_(std::move(instanceMaker)),
        maintainer_maker_(std::move(maintainerMaker)),
        on_completed_(std::move(onCompleted)),
        clock_(std::move(clock)),
        error_backoff_(errorBackoff) {}

  // Joins both workers before the members they use go. The stopped flag stays as it is: a run under
  // way finishes unless Stop came first.
  ~BatchInstancePool() override {
    std::shared_ptr<IListener> runner;
    std::shared_ptr<IListener> reporter;
    {
      const std::lock_guard lock(queue_mutex_);
      runner.swap(runner_);
      reporter.swap(reporter_);
    }
    runner.reset();
    reporter.reset();
  }

  void Start() override {
    const std::lock_guard lock(queue_mutex_);
    if (stopped_ || runner_) {
      return;
    }
    QXLOG(qxlogger::TL::Info, "Starting BatchInstancePool");
    reporter_ = MakeAsyncProcessor(
        [this](bool& done) {
          ReportWaitingInstances();
          done = true;
        },
        StopPolicy::Interrupt, error_backoff_);
    runner_ = MakeAsyncProcessor(
        [this](bool& done) {
          ProcessQueueHead();
          const std::lock_guard taskLock(queue_mutex_);
          // Back to back until the queue is empty; after Stop no further run starts.
          done = queue_.empty() || stopped_;
        },
        StopPolicy::Interrupt, error_backoff_);
  }

  void Stop() override {
    QXLOG(qxlogger::TL::Info, "Stopping BatchInstancePool");
    std::shared_ptr<IListener> runner;
    std::shared_ptr<IListener> reporter;
    {
      const std::lock_guard lock(queue_mutex_);
      stopped_ = true;
      runner.swap(runner_);
      reporter.swap(reporter_);
    }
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

  void AddBatchInstance(Json batchInstance) override {
    const std::string& name = batchInstance[record_keys::kId].string_value();
    if (!ParseDateTime(batchInstance[record_keys::kInstanceStartTime].string_value()).IsValid()) {
      QXLOG(qxlogger::TL::Info, "instance_start_time not found for {}", name);
      return;
    }
    if (batchInstance[record_keys::kInstanceIdSuffix].string_value().empty()) {
      QXLOG(qxlogger::TL::Info, "instance_id_suffix not found for {}", name);
      return;
    }
    const std::string id = GetBatchInstanceId(batchInstance);
    std::shared_ptr<IListener> runner;
    std::shared_ptr<IListener> reporter;
    {
      const std::lock_guard lock(queue_mutex_);
      LoadQueue();
      if (IsQueued(id)) {
        QXLOG(qxlogger::TL::Info, "Batch instance {} is already queued; not queued again", id);
        return;
      }
      Json::array records(queue_.begin(), queue_.end());
      records.push_back(batchInstance);
      // The file first: a failed write leaves memory and file as they were.
      storage_->Write(Json::object{{kQueueKey, std::move(records)}});
      queue_.push_back(std::move(batchInstance));
      runner = runner_;
      reporter = reporter_;
    }
    if (runner) {
      runner->Notify();
    }
    if (reporter) {
      reporter->Notify();
    }
  }

  void StopBatchInstance(Json message) override {
    const std::string& text = message["batch_instance_id"].string_value();
    std::pair<std::string, std::string> parts;
    if (!ParseBatchInstanceId(text, parts)) {
      QXLOG(qxlogger::TL::Info, "StopBatchInstance: invalid instance ID: {}", text);
      return;
    }
    const std::string id = GetBatchInstanceId(
        Json::object{{record_keys::kId, parts.first}, {record_keys::kInstanceIdSuffix, parts.second}});
    const std::lock_guard lock(queue_mutex_);
    stop_reasons_[id] = qxerrors::GetMessageText(qxerrors::kMsgTerminatedByUser);
  }

 private:
  // Under queue_mutex_. Records added before the first load stay behind the stored ones.
  void LoadQueue() {
    if (loaded_) {
      return;
    }
    const Json stored = storage_->Read();
    std::deque<Json> queue;
    for (const Json& record : stored[kQueueKey].array_items()) {
      queue.push_back(record);
    }
    queue.insert(queue.end(), queue_.begin(), queue_.end());
    queue_ = std::move(queue);
    QXLOG(qxlogger::TL::Info, "BatchInstancePool started");
    loaded_ = true;
  }

  // Under queue_mutex_.
  bool IsQueued(const std::string& id) const {
    for (const Json& record : queue_) {
      if (GetBatchInstanceId(record) == id) {
        return true;
      }
    }
    return false;
  }

  // The runner's task: one attempt at the head of the queue.
  void ProcessQueueHead() {
    Json head;
    std::shared_ptr<IListener> reporter;
    {
      const std::lock_guard lock(queue_mutex_);
      if (stopped_) {
        return;
      }
      LoadQueue();
      if (queue_.empty()) {
        return;
      }
      head = queue_.front();
      reporter = reporter_;
    }
    // The records behind the new head learn whom they wait for.
    if (reporter) {
      reporter->Notify();
    }
    const Json result = PerformNow(head);
    if (result[kStatusKey].string_value() != kCompleted) {
      return;
    }
    RemoveHead(head);
    if (on_completed_) {
      on_completed_();
    }
  }

  // Runs the record unless a stop request or its deadline ends it first; a stopped record counts as
  // completed once its failure is reported.
  Json PerformNow(const Json& batchInstance) {
    Json result;
    std::string reason;
    const bool stoppedBeforeRun = ShouldStop(batchInstance, &reason);
    if (!stoppedBeforeRun) {
      const std::shared_ptr<IBatchAction> instance = instance_maker_->MakeBatchInstance(
          batchInstance, [this, batchInstance] { return stopped_ || ShouldStop(batchInstance, nullptr); });
      if (!instance) {
        throw std::runtime_error("No batch instance was made for " + GetBatchInstanceId(batchInstance));
      }
      result = instance->Perform(Json());
      reason.clear();
      if (!ShouldStop(batchInstance, &reason)) {
        return result;
      }
    } else {
      QXLOG(qxlogger::TL::Warning, "Batch instance {} leaves the queue without being run: {}",
            GetBatchInstanceId(batchInstance), reason);
    }
    maintainer_maker_(batchInstance)->ReportFailure(reason);
    return Json::object{{kStatusKey, kCompleted}};
  }

  // The stop request recorded for the record, else its passed deadline (recorded then as its reason).
  bool ShouldStop(const Json& batchInstance, std::string* reason) {
    const std::string id = GetBatchInstanceId(batchInstance);
    const bool expired = IsCompletionDeadlinePassed(batchInstance, clock_());
    const std::lock_guard lock(queue_mutex_);
    auto found = stop_reasons_.find(id);
    if (found == stop_reasons_.end()) {
      if (!expired) {
        return false;
      }
      found =
          stop_reasons_.insert_or_assign(id, qxerrors::GetMessageText(qxerrors::kMsgTerminatedByTimeLimit))
              .first;
    }
    if (reason != nullptr) {
      *reason = found->second;
    }
    return true;
  }

  // Takes the finished head off, file first, and removes its files. The run mutex keeps a reporter pass
  // from reporting the next head as waiting while it becomes the head.
  void RemoveHead(const Json& head) {
    const std::lock_guard runLock(run_mutex_);
    {
      const std::lock_guard lock(queue_mutex_);
      // Only this thread removes records, so the head is still `head`.
      storage_->Write(Json::object{{kQueueKey, Json::array(queue_.begin() + 1, queue_.end())}});
      queue_.pop_front();
      // Erased only now, so that a stopped record whose removal failed is not run on the next attempt.
      stop_reasons_.erase(GetBatchInstanceId(head));
    }
    maintainer_maker_(head)->Cleanup();
  }

  // The reporter's task: every record behind the head is told the name of the record directly ahead.
  void ReportWaitingInstances() {
    const std::lock_guard runLock(run_mutex_);
    std::vector<std::pair<std::string, Json>> waiting;
    {
      const std::lock_guard lock(queue_mutex_);
      for (std::size_t i = 1; i < queue_.size(); ++i) {
        waiting.emplace_back(queue_[i - 1][record_keys::kName].string_value(), queue_[i]);
      }
    }
    const std::string text = qxerrors::GetMessageText(qxerrors::kMsgWaitingForOtherAutomation);
    for (const auto& [ahead, record] : waiting) {
      maintainer_maker_(record)->ReportPending(fmt::format(fmt::runtime(text), ahead));
    }
  }

  // Constant after construction.
  const std::shared_ptr<IStorage> storage_;
  const std::shared_ptr<IBatchInstanceMaker> instance_maker_;
  const BatchInstanceMaintainerMaker maintainer_maker_;
  const std::function<void()> on_completed_;
  const std::function<Timestamp()> clock_;
  const std::chrono::milliseconds error_backoff_;

  // Held by the reporter for a whole pass and by the runner while it takes a finished head off; always
  // taken before queue_mutex_.
  std::mutex run_mutex_;

  // Guarded by queue_mutex_, which is never held while an instance, a maintainer or a callback runs.
  std::mutex queue_mutex_;
  std::unordered_map<std::string, std::string> stop_reasons_;
  std::deque<Json> queue_;
  bool loaded_ = false;
  std::shared_ptr<IListener> reporter_;
  std::shared_ptr<IListener> runner_;
  // Written under queue_mutex_; read without it by the running instance's stop predicate.
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<IStorage> MakeInstancePoolStorage(const std::filesystem::path& statesFolder) {
  return MakeFileStorage(statesFolder / "instance_pool.json");
}

std::shared_ptr<IBatchInstancePool> MakeBatchInstancePool(std::shared_ptr<IStorage> storage,
                                                          std::shared_ptr<IBatchInstanceMaker> instanceMaker,
                                                          BatchInstanceMaintainerMaker maintainerMaker,
                                                          std::function<void()> onCompleted,
                                                          std::function<Timestamp()> clock,
                                                          std::chrono::milliseconds errorBackoff) {
  return std::make_shared<BatchInstancePool>(std::move(storage), std::move(instanceMaker),
                                             std::move(maintainerMaker), std::move(onCompleted),
                                             std::move(clock), errorBackoff);
}

}  // namespace qxagent
