/*
 * Each pass works on a copy of the head: ProcessQueueHead takes it under queue_mutex_, PerformHead
 * runs it with the lock released, and RemoveHead takes it off once it has an end. A pass that
 * returns before RemoveHead leaves the record in front for a later attempt. Exceptions from making
 * or running the instance become a count in head_failures_ and a growing pause, while stops and
 * passed deadlines come from ends_ as StopRequest values and end the run as completed.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "batch/actions/action_result.h"
#include "batch/automation_records.h"
#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool_impl.h"
#include "foundation/errors/errors.h"
#include "foundation/errors/message_texts.h"
#include "foundation/log/logger.h"

namespace qxagent {

namespace {

// A missing, empty or unparsable deadline never passes; one equal to the current second has passed.
bool IsCompletionDeadlinePassed(const Json& batch_instance, Timestamp now) {
  const Timestamp deadline =
      ParseDateTime(batch_instance[record_keys::kInstanceCompletionDeadline].string_value());
  return deadline.IsValid() && now >= deadline;
}

}  // namespace

void BatchInstancePool::ProcessQueueHead() {
  Json head;
  bool ended = false;
  {
    MutexLock lock(queue_mutex_);
    if (stopped_) {
      return;
    }
    LoadQueue();
    if (queue_.empty()) {
      return;
    }
    // A copy, since other threads may change queue_ while the run goes on without the lock.
    head = queue_.front();
    ended = ends_.HasStoredEnd(GetBatchInstanceId(head));
    // The records behind the new head learn whom they wait for.
    if (reporter_) {
      reporter_->Notify();
    }
  }
  if (ended) {
    // Its end and final report are behind it; a crash or a failed write kept it in the queue file.
    QXLOG(qxlogger::TL::Info, "Batch instance {} has ended already; it leaves the queue unrun",
          GetBatchInstanceId(head));
  } else if (!PerformHead(head)) {
    return;
  }
  RemoveHead(head);
  // The count belongs to one head: after a give-up it stands at kMaxHeadFailures, and the next
  // head must start from zero.
  head_failures_ = 0;
  if (on_completed_) {
    on_completed_();
  }
}

bool BatchInstancePool::PerformHead(const Json& head) {
  Json result;
  try {
    result = PerformNow(head);
    // A run that returns without throwing breaks the row of failures, even when its status keeps
    // it queued.
    head_failures_ = 0;
  } catch (const std::exception& error) {
    return GiveUpAfterFailure(head, error.what());
  }
  return result[result_keys::kStatus].string_value() == result_values::kCompleted;
}

bool BatchInstancePool::GiveUpAfterFailure(const Json& head, const std::string& error) {
  const std::string id = GetBatchInstanceId(head);
  ++head_failures_;
  QXLOG(qxlogger::TL::Warning, "Batch instance {} failed ({} in a row): {}", id, head_failures_, error);
  if (head_failures_ >= kMaxHeadFailures) {
    QXLOG(qxlogger::TL::Warning, "Batch instance {} leaves the queue after {} failures in a row", id,
          head_failures_);
    // A head whose final report cannot be made either (its run folder is broken) still leaves, so that
    // it does not hold the runs behind it for ever.
    try {
      maintainer_maker_(head)->ReportFailure(
          fmt::format(fmt::runtime(qxerrors::GetErrorMessage(qxerrors::kBatchActionFailed)), error));
    } catch (const std::exception& report_error) {
      QXLOG(qxlogger::TL::Error, "The final report of batch instance {} cannot be made: {}", id,
            report_error.what());
    }
    return true;
  }
  UniqueLock lock(queue_mutex_);
  // The wait releases queue_mutex_, so records can still be added and stops recorded during the
  // pause. The predicate is also checked before waiting, so a stop recorded just before is not
  // missed.
  pause_ended_.WaitFor(lock, HeadFailureBackoff(head_failures_, error_backoff_, max_error_backoff_),
                       [&]() QX_REQUIRES(queue_mutex_) { return stopped_ || closing_ || ends_.HasStop(id); });
  return false;
}

Json BatchInstancePool::PerformNow(const Json& batch_instance) {
  Json result;
  StopRequest stop = ShouldStop(batch_instance);
  if (stop.kind == RunStop::kNone) {
    // The predicate holds its own copy of the record but reaches the pool through `this`, so it
    // must not be called once the pool is gone.
    const std::shared_ptr<IBatchAction> instance = instance_maker_->MakeBatchInstance(
        batch_instance, [this, batch_instance] { return StopOf(batch_instance); });
    if (!instance) {
      throw std::runtime_error("No batch instance was made for " + GetBatchInstanceId(batch_instance));
    }
    result = instance->Perform(Json());
    // Unlike StopOf, ShouldStop does not look at stopped_: a run cut short by the agent's shutdown
    // returns its own result and gets no failure report here.
    stop = ShouldStop(batch_instance);
    if (stop.kind == RunStop::kNone) {
      return result;
    }
  } else {
    QXLOG(qxlogger::TL::Warning, "Batch instance {} leaves the queue without being run: {}",
          GetBatchInstanceId(batch_instance), stop.reason);
  }
  // If this throws, PerformHead counts a failure, and the next attempt finds the stop still
  // recorded and repeats only the report, not the run.
  maintainer_maker_(batch_instance)->ReportFailure(stop.reason);
  return Json::object{{result_keys::kStatus, result_values::kCompleted}};
}

RunStop BatchInstancePool::StopOf(const Json& batch_instance) {
  if (stopped_) {
    return RunStop::kAgentShutdown;
  }
  return ShouldStop(batch_instance).kind;
}

StopRequest BatchInstancePool::ShouldStop(const Json& batch_instance) {
  const std::string id = GetBatchInstanceId(batch_instance);
  const bool expired = IsCompletionDeadlinePassed(batch_instance, ToTimestamp(clock_()));
  // Takes queue_mutex_ itself, so neither this nor the instance's stop predicate may be called
  // with that mutex held.
  MutexLock lock(queue_mutex_);
  StopRequest stop = ends_.StopOf(id);
  // A stop already recorded keeps its reason even when the deadline has passed too.
  if (stop.kind == RunStop::kNone && expired) {
    stop = StopRequest{RunStop::kDeadline, qxerrors::GetMessageText(qxerrors::kMsgTerminatedByTimeLimit)};
    ends_.RecordStop(id, stop);
  }
  return stop;
}

void BatchInstancePool::RemoveHead(const Json& head) {
  MutexLock run_lock(run_mutex_);
  {
    MutexLock lock(queue_mutex_);
    ends_.StoreEnd(head);
    // Only this thread removes records, so the head is still `head`.
    storage_->Write(Json::object{{kQueueKey, Json::array(queue_.begin() + 1, queue_.end())}});
    // Memory follows the file: if either write above throws, queue_ still has the head.
    queue_.pop_front();
    ends_.ForgetStop(GetBatchInstanceId(head));
  }
  // Runs after queue_mutex_ is released but with run_mutex_ still held, so a reporter pass or a
  // revision waits until the clean-up is over.
  maintainer_maker_(head)->Cleanup();
}

std::chrono::milliseconds HeadFailureBackoff(int failures, std::chrono::milliseconds first,
                                             std::chrono::milliseconds longest) {
  std::chrono::milliseconds pause = first;
  // With `first` 3 s and `longest` 8 s, the pauses are 3, 6 and then 8 s, as 12 is cut below.
  // Doubling ends once `longest` is reached, however many failures there are.
  for (int i = 1; i < failures && pause < longest; ++i) {
    pause *= 2;
  }
  return std::min(pause, longest);
}

}  // namespace qxagent
