// BatchInstancePool, the pool behind IBatchInstancePool (batch_instance_pool.h), for the pool's own sources
// only. One class, its work in one file per idea: the queue, its file and what joins it
// (batch_instance_pool.cpp), the revision of waiting runs and their reports
// (batch_instance_pool_waiting.cpp), the clean-up of run folders (batch_instance_pool_folders.cpp), the
// head's run with its back-off (batch_instance_pool_head.cpp) and the server's stops
// (batch_instance_pool_stops.cpp).
//
// Threads:   as IBatchInstancePool; the runner's worker runs ProcessQueueHead and the reporter's
//            ReportWaitingInstances.
// Ownership: made by MakeBatchInstancePool; owns its two workers, joined by Stop and by the destructor.
// Errors:    as IBatchInstancePool; a head that fails is tried again after a pause, then leaves the queue.
// Blocking:  as IBatchInstancePool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_instance_maker.h"
#include "batch/batch_instance_pool.h"
#include "batch/ended_runs.h"
#include "batch/run_stop.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/system/async_processor.h"
#include "foundation/system/mutex.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// A waiting run that a revision takes off the queue: its record, its automation's item now (null when the
// automation is gone) and the message code of its final report.
struct Withdrawal {
  Json record;
  Json item;
  int text = 0;
};

class BatchInstancePool final : public IBatchInstancePool {
 public:
  // The queue file's member that lists the runs, head first.
  static constexpr char kQueueKey[] = "queue";

  BatchInstancePool(std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchInstanceMaker> instance_maker,
                    BatchInstanceMaintainerMaker maintainer_maker, std::function<void()> on_completed,
                    WallClock clock, std::chrono::milliseconds error_backoff,
                    std::chrono::milliseconds max_error_backoff, std::filesystem::path instance_folders,
                    std::shared_ptr<IStorage> ends_storage);

  // Joins both workers before the members they use go. The stopped flag stays as it is: a run under
  // way finishes unless Stop came first; only a pause after a failed head is cut short.
  ~BatchInstancePool() override;

  void Start() override;

  // Nothing else holds the workers (their Notify calls are made under the mutex from the pointers
  // themselves), so releasing them here joins their threads before Stop returns.
  void Stop() override;

  void AddBatchInstance(Json batch_instance) override;

  void AddBatchInstances(Json::array batch_instances) override;

  void ReviseWaitingRuns(const Json& schedule_items, const WaitingRunJudge& is_still_scheduled,
                         const WithdrawnRunsListener& on_withdrawing) override;

  // The server's stop recorded for the run, if any.
  StopRequest ServerStopOf(const std::string& id);

  static void LogWithdrawal(const Withdrawal& withdrawal);

  // Each withdrawn run's one final report: the server's stop when it stopped the run before, else the
  // withdrawal's own text. A report that cannot be made is logged, and the run leaves all the same.
  void ReportWithdrawals(const std::vector<Withdrawal>& withdrawn);

  void StopBatchInstance(Json message) override;

 private:
  // Records added before the first load stay behind the stored ones.
  void LoadQueue() QX_REQUIRES(queue_mutex_);

  // An end past its time goes from the ends file before its id is in the queue file again, so that a
  // restart does not take the new run (queued from `first` on) for the ended one.
  void ForgetEndsOfQueuedFrom(std::size_t first) QX_REQUIRES(queue_mutex_);

  bool HasEnded(const Json& batch_instance) const QX_REQUIRES(queue_mutex_) {
    return ends_.HasEnded(batch_instance);
  }

  // Before the runner exists, so that no run folder is being made meanwhile.
  void RemoveUnqueuedFolders() const QX_REQUIRES(queue_mutex_);

  // Whether the record may join the queue as it stands; a refusal is logged. Every refusal lives here,
  // for AddBatchInstance and a pass's AddBatchInstances alike.
  bool Admits(const Json& batch_instance) const QX_REQUIRES(queue_mutex_);

  // The folder of a run that left the queue before it started: the reports of its wait made it.
  void RemoveRunFolder(const Json& batch_instance) const;

  bool IsQueued(const std::string& id) const QX_REQUIRES(queue_mutex_);

  // The batch instance id of a record of automation `automation_id` behind the head; empty when there is
  // none. The head runs (or is about to), so it does not count as waiting.
  std::string WaitingRunOf(const std::string& automation_id) const QX_REQUIRES(queue_mutex_);

  // The runner's task: one attempt at the head of the queue.
  void ProcessQueueHead();

  // One attempt at the head; true when it is to leave the queue.
  bool PerformHead(const Json& head);

  // Counts the head's failure and pauses before the next attempt; after kMaxHeadFailures in a row the
  // head gets its final report instead, and true says that it leaves the queue.
  bool GiveUpAfterFailure(const Json& head, const std::string& error);

  // Runs the record unless a stop request or its deadline ends it first; a stopped record counts as
  // completed once its failure is reported.
  Json PerformNow(const Json& batch_instance);

  // The running instance's stop predicate. The agent's shutdown weighs first: it only pauses the run.
  RunStop StopOf(const Json& batch_instance);

  // The stop request recorded for the record, else its passed deadline (recorded then as its request).
  StopRequest ShouldStop(const Json& batch_instance);

  // Takes the finished head off, stored as ended first, then the queue file, and removes its files. The
  // run mutex keeps a reporter pass from reporting the next head as waiting while it becomes the head.
  void RemoveHead(const Json& head);

  // The reporter's task: every record behind the head is told the name of the record directly ahead.
  void ReportWaitingInstances();

  // Constant after construction.
  const std::shared_ptr<IStorage> storage_;
  const std::shared_ptr<IBatchInstanceMaker> instance_maker_;
  const BatchInstanceMaintainerMaker maintainer_maker_;
  const std::function<void()> on_completed_;
  const WallClock clock_;
  const std::chrono::milliseconds error_backoff_;
  const std::chrono::milliseconds max_error_backoff_;
  const std::filesystem::path instance_folders_;

  // Held by the reporter for a whole pass and by the runner while it takes a finished head off.
  Mutex run_mutex_ QX_ACQUIRED_BEFORE(queue_mutex_);

  // Never held while an instance, a maintainer or a callback runs. The workers are notified under it, so
  // that no other thread ever holds a worker's last reference.
  Mutex queue_mutex_;
  CondVar pause_ended_;
  std::deque<Json> queue_ QX_GUARDED_BY(queue_mutex_);
  // The stops and the ended runs; asks IsQueued.
  EndedRuns ends_ QX_GUARDED_BY(queue_mutex_);
  bool loaded_ QX_GUARDED_BY(queue_mutex_) = false;
  // The queue file existed at the load but did not parse.
  bool queue_file_unreadable_ QX_GUARDED_BY(queue_mutex_) = false;
  bool closing_ QX_GUARDED_BY(queue_mutex_) = false;
  std::shared_ptr<IListener> reporter_ QX_GUARDED_BY(queue_mutex_);
  std::shared_ptr<IListener> runner_ QX_GUARDED_BY(queue_mutex_);
  // Written under queue_mutex_; read without it by the running instance's stop predicate.
  std::atomic<bool> stopped_{false};

  // Touched only by the runner's thread: the failures of the current head in a row.
  int head_failures_ = 0;
};

}  // namespace qxagent
