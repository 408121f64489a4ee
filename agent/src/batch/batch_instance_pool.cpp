#include "batch/batch_instance_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/actions/action_result.h"
#include "batch/automation_records.h"
#include "batch/batch_instance_id.h"
#include "batch/ended_runs.h"
#include "foundation/errors/errors.h"
#include "foundation/errors/message_texts.h"
#include "foundation/files/owned_removal.h"
#include "foundation/log/logger.h"
#include "foundation/storage/file_storage.h"
#include "foundation/storage/memory_storage.h"

namespace qxagent {

namespace {

constexpr char kQueueKey[] = "queue";

// A missing, empty or unparsable deadline never passes; one equal to the current second has passed.
bool IsCompletionDeadlinePassed(const Json& batch_instance, Timestamp now) {
  const Timestamp deadline =
      ParseDateTime(batch_instance[record_keys::kInstanceCompletionDeadline].string_value());
  return deadline.IsValid() && now >= deadline;
}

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

// The waiting run `batch_instance` made from `schedule_item`, its automation's item now: the keys that the
// scheduler added for the run stay the run's, so that it keeps its id and time; its deadline too, unless
// the item's retry window, counted from the run's start as the scheduler counts it, ends earlier. A null
// item leaves the run as it is.
Json WithScheduleItem(const Json& batch_instance, const Json& schedule_item) {
  if (!schedule_item.is_object()) {
    return batch_instance;
  }
  Json::object taken = schedule_item.object_items();
  const Json::object& run = batch_instance.object_items();
  for (const char* key : {record_keys::kInstanceStartTime, record_keys::kInstanceIdSuffix,
                          record_keys::kInstanceCompletionDeadline}) {
    if (const auto found = run.find(key); found != run.end()) {
      taken[key] = found->second;
    } else {
      taken.erase(key);
    }
  }
  const Timestamp start = ParseDateTime(batch_instance[record_keys::kInstanceStartTime].string_value());
  const std::int64_t retry_minutes = ReadRetryMinutes(schedule_item);
  if (start.IsValid() && retry_minutes > 0) {
    const Timestamp window_end(start.Seconds() + retry_minutes * 60);
    const Timestamp deadline =
        ParseDateTime(batch_instance[record_keys::kInstanceCompletionDeadline].string_value());
    if (!deadline.IsValid() || window_end < deadline) {
      taken[record_keys::kInstanceCompletionDeadline] = FormatDateTime(window_end);
    }
  }
  return Json(std::move(taken));
}

// A waiting run that a revision takes off the queue: its record, its automation's item now (null when the
// automation is gone) and the message code of its final report.
struct Withdrawal {
  Json record;
  Json item;
  int text = 0;
};

class BatchInstancePool final : public IBatchInstancePool {
 public:
  BatchInstancePool(std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchInstanceMaker> instance_maker,
                    BatchInstanceMaintainerMaker maintainer_maker, std::function<void()> on_completed,
                    std::function<Timestamp()> clock, std::chrono::milliseconds error_backoff,
                    std::chrono::milliseconds max_error_backoff, std::filesystem::path instance_folders,
                    std::shared_ptr<IStorage> ends_storage)
      : storage_(std::move(storage)),
        instance_maker_(std::move(instance_maker)),
        maintainer_maker_(std::move(maintainer_maker)),
        on_completed_(std::move(on_completed)),
        clock_(std::move(clock)),
        error_backoff_(error_backoff),
        max_error_backoff_(std::max(max_error_backoff, error_backoff)),
        instance_folders_(std::move(instance_folders)),
        ends_(ends_storage ? std::move(ends_storage) : MakeMemoryStorage(), clock_,
              [this](const std::string& id) { return IsQueued(id); }) {}

  // Joins both workers before the members they use go. The stopped flag stays as it is: a run under
  // way finishes unless Stop came first; only a pause after a failed head is cut short.
  ~BatchInstancePool() override {
    std::shared_ptr<IListener> runner;
    std::shared_ptr<IListener> reporter;
    {
      const std::lock_guard lock(queue_mutex_);
      closing_ = true;
      runner.swap(runner_);
      reporter.swap(reporter_);
    }
    pause_ended_.notify_all();
    runner.reset();
    reporter.reset();
  }

  void Start() override {
    const std::lock_guard lock(queue_mutex_);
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
          const std::lock_guard task_lock(queue_mutex_);
          // Back to back until the queue is empty; after Stop no further run starts.
          done = queue_.empty() || stopped_;
        },
        StopPolicy::Interrupt, error_backoff_, "qx-batch-run");
  }

  // Nothing else holds the workers (their Notify calls are made under the mutex from the pointers
  // themselves), so releasing them here joins their threads before Stop returns.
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
    pause_ended_.notify_all();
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

  void AddBatchInstance(Json batch_instance) override {
    Json::array records;
    records.push_back(std::move(batch_instance));
    AddBatchInstances(std::move(records));
  }

  void AddBatchInstances(Json::array batch_instances) override {
    std::erase_if(batch_instances, [](const Json& record) { return !HasRunKeys(record); });
    if (batch_instances.empty()) {
      return;
    }
    const std::lock_guard lock(queue_mutex_);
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

  void ReviseWaitingRuns(const Json::array& schedule_items, const WaitingRunJudge& is_still_scheduled,
                         const WithdrawnRunsListener& on_withdrawing) override {
    // Of items sharing an id, the first speaks for the automation.
    std::unordered_map<std::string, const Json*> items;
    for (const Json& item : schedule_items) {
      items.emplace(item[record_keys::kId].string_value(), &item);
    }
    // The run mutex keeps a reporter pass from reporting a withdrawn run, and so from making its folder
    // again, while it leaves; and the runner from taking the head off meanwhile, so that the waiting runs
    // stay waiting until the queue is written. Records may still join at the back.
    const std::lock_guard run_lock(run_mutex_);
    std::vector<Json> waiting;
    {
      const std::lock_guard lock(queue_mutex_);
      LoadQueue();
      waiting.assign(queue_.begin() + (queue_.empty() ? 0 : 1), queue_.end());
    }
    std::vector<Withdrawal> withdrawn;
    for (const Json& record : waiting) {
      const auto found = items.find(record[record_keys::kId].string_value());
      if (found == items.end()) {
        withdrawn.push_back({record, Json(), qxerrors::kMsgAutomationRemoved});
      } else if (is_still_scheduled && !is_still_scheduled(record, *found->second)) {
        withdrawn.push_back({record, *found->second, qxerrors::kMsgAutomationRescheduled});
      }
    }
    ReportWithdrawals(withdrawn);
    if (on_withdrawing && !withdrawn.empty()) {
      std::vector<Json> records;
      for (const Withdrawal& withdrawal : withdrawn) {
        records.push_back(withdrawal.record);
      }
      on_withdrawing(records);
    }
    std::set<std::string> leaving;
    {
      const std::lock_guard lock(queue_mutex_);
      std::deque<Json> revised;
      std::vector<std::string> changed;
      // Each is remembered for the longer of its own window and the one its automation gives now.
      std::vector<Json> ending;
      for (const Withdrawal& withdrawal : withdrawn) {
        leaving.insert(GetBatchInstanceId(withdrawal.record));
        Json with_item = withdrawal.item.is_null() ? withdrawal.record
                                                   : WithScheduleItem(withdrawal.record, withdrawal.item);
        ending.push_back(EndedRunRememberedUntil(with_item) > EndedRunRememberedUntil(withdrawal.record)
                             ? std::move(with_item)
                             : withdrawal.record);
      }
      for (std::size_t i = 0; i < queue_.size(); ++i) {
        const Json& record = queue_[i];
        const auto found = items.find(record[record_keys::kId].string_value());
        if (i > 0 && leaving.contains(GetBatchInstanceId(record))) {
          continue;
        }
        // A record of a dropped automation that joined while the reports went out was not judged: it stays.
        if (i == 0 || found == items.end()) {
          revised.push_back(record);
        } else if (Json taken = WithScheduleItem(record, *found->second); taken != record) {
          changed.push_back(GetBatchInstanceId(record));
          revised.push_back(std::move(taken));
        } else {
          revised.push_back(record);
        }
      }
      if (leaving.empty() && changed.empty()) {
        return;
      }
      // Stored as ended before the queue file loses them, as a head that leaves: a crash in between
      // takes each off unrun when it comes to the head.
      if (!leaving.empty()) {
        ends_.StoreEnds(ending);
      }
      storage_->Write(Json::object{{kQueueKey, Json::array(revised.begin(), revised.end())}});
      queue_ = std::move(revised);
      for (const std::string& id : leaving) {
        ends_.ForgetStop(id);
      }
      for (const Withdrawal& withdrawal : withdrawn) {
        LogWithdrawal(withdrawal);
      }
      for (const std::string& id : changed) {
        QXLOG(qxlogger::TL::Info, "Batch instance {} takes the changed settings of its automation", id);
      }
      // The runs behind a withdrawn one wait for another now.
      if (reporter_) {
        reporter_->Notify();
      }
    }
    for (const Withdrawal& withdrawal : withdrawn) {
      RemoveRunFolder(withdrawal.record);
    }
  }

  // The server's stop recorded for the run, if any.
  StopRequest ServerStopOf(const std::string& id) {
    const std::lock_guard lock(queue_mutex_);
    return ends_.IsStoppedByServer(id) ? ends_.StopOf(id) : StopRequest{};
  }

  static void LogWithdrawal(const Withdrawal& withdrawal) {
    const std::string id = GetBatchInstanceId(withdrawal.record);
    if (withdrawal.item.is_null()) {
      QXLOG(qxlogger::TL::Info,
            "Batch instance {} leaves the queue unrun: its automation is no longer scheduled", id);
      return;
    }
    QXLOG(
        qxlogger::TL::Info,
        "Batch instance {} leaves the queue unrun: its automation's settings \"{}\" (timezone \"{}\") do not start it at {} UTC",
        id, withdrawal.item[record_keys::kSettings].string_value(),
        withdrawal.item[record_keys::kSettingsTimezone].string_value(),
        withdrawal.record[record_keys::kInstanceStartTime].string_value());
  }

  // Each withdrawn run's one final report: the server's stop when it stopped the run before, else the
  // withdrawal's own text. A report that cannot be made is logged, and the run leaves all the same.
  void ReportWithdrawals(const std::vector<Withdrawal>& withdrawn) {
    for (const Withdrawal& withdrawal : withdrawn) {
      const std::string id = GetBatchInstanceId(withdrawal.record);
      const StopRequest stop = ServerStopOf(id);
      const std::string reason =
          stop.kind == RunStop::kServerStop ? stop.reason : qxerrors::GetMessageText(withdrawal.text);
      try {
        maintainer_maker_(withdrawal.record)->ReportFailure(reason);
      } catch (const std::exception& error) {
        QXLOG(qxlogger::TL::Error, "The final report of batch instance {} cannot be made: {}", id,
              error.what());
      }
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
    // A head that waits out a failure pause leaves the queue at once, also when the stop cannot be stored.
    struct NotifyPause {
      std::condition_variable& pauseEnded;
      ~NotifyPause() { pauseEnded.notify_all(); }
    } notify{pause_ended_};
    const std::lock_guard lock(queue_mutex_);
    LoadQueue();
    ends_.RecordStop(
        id, StopRequest{RunStop::kServerStop, qxerrors::GetMessageText(qxerrors::kMsgTerminatedByUser)});
    // A STOP the server sends again for a run whose stop is stored already costs no write.
    if (IsQueued(id) && !ends_.IsStopStored(id)) {
      ends_.StoreEnds();
    }
  }

 private:
  // Under queue_mutex_. Records added before the first load stay behind the stored ones.
  void LoadQueue() {
    if (loaded_) {
      return;
    }
    const Json stored = storage_->Read();
    queue_file_unreadable_ = storage_->IsUnreadable();
    std::deque<Json> queue;
    for (const Json& record : stored[kQueueKey].array_items()) {
      queue.push_back(record);
    }
    queue.insert(queue.end(), queue_.begin(), queue_.end());
    queue_ = std::move(queue);
    ends_.LoadEnds();
    QXLOG(qxlogger::TL::Info, "BatchInstancePool started");
    loaded_ = true;
  }

  // Under queue_mutex_. An end past its time goes from the ends file before its id is in the queue file
  // again, so that a restart does not take the new run (queued from `first` on) for the ended one.
  void ForgetEndsOfQueuedFrom(std::size_t first) {
    std::vector<std::string> ids;
    for (std::size_t i = first; i < queue_.size(); ++i) {
      ids.push_back(GetBatchInstanceId(queue_[i]));
    }
    ends_.ForgetEndsOf(ids);
  }

  // Under queue_mutex_.
  bool HasEnded(const Json& batch_instance) const { return ends_.HasEnded(batch_instance); }

  // Under queue_mutex_, before the runner exists, so that no run folder is being made meanwhile.
  void RemoveUnqueuedFolders() const {
    if (instance_folders_.empty()) {
      return;
    }
    // The runs of a queue file that does not parse are lost to this start, but not their folders: they
    // are all that is left of them beside the file's kept copy.
    if (queue_file_unreadable_) {
      QXLOG(qxlogger::TL::Error,
            "The batch instance queue could not be read; no batch instance folder is removed");
      return;
    }
    std::set<std::string> named;
    for (const Json& record : queue_) {
      named.insert(MakeInstanceFolderName(record));
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(instance_folders_, error);
    if (error) {
      return;
    }
    for (const std::filesystem::directory_entry& entry : entries) {
      const std::string folder = entry.path().filename().string();
      // Whatever else lies there, a link or a file of a run folder's name too, is the removal rule's to
      // refuse: it names each once at level Error and leaves it.
      if (named.contains(folder)) {
        continue;
      }
      const RemovalResult removal = RemoveOwnedEntry(instance_folders_, folder, InstanceFolderForm());
      if (removal.outcome == RemovalOutcome::kRefused) {
        continue;
      }
      if (removal.IsGone()) {
        QXLOG(qxlogger::TL::Info, "Removed the folder {} of a batch instance no longer queued",
              entry.path().string());
      } else {
        QXLOG(qxlogger::TL::Warning, "Cannot remove the folder {} of a batch instance no longer queued",
              entry.path().string());
      }
    }
  }

  // Under queue_mutex_. Whether the record may join the queue as it stands; a refusal is logged. Every
  // refusal lives here, for AddBatchInstance and a pass's AddBatchInstances alike.
  bool Admits(const Json& batch_instance) const {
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

  // The folder of a run that left the queue before it started: the reports of its wait made it.
  void RemoveRunFolder(const Json& batch_instance) const {
    if (instance_folders_.empty()) {
      return;
    }
    const std::string name = MakeInstanceFolderName(batch_instance);
    const std::filesystem::path folder = instance_folders_ / name;
    // A refusal is logged by the rule itself, once.
    if (RemoveOwnedEntry(instance_folders_, name, InstanceFolderForm()).outcome == RemovalOutcome::kFailed) {
      QXLOG(qxlogger::TL::Warning, "Cannot remove the folder {} of a batch instance no longer queued",
            folder.string());
    }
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

  // Under queue_mutex_. The batch instance id of a record of automation `automation_id` behind the head;
  // empty when there is none. The head runs (or is about to), so it does not count as waiting.
  std::string WaitingRunOf(const std::string& automation_id) const {
    for (std::size_t i = 1; i < queue_.size(); ++i) {
      if (queue_[i][record_keys::kId].string_value() == automation_id) {
        return GetBatchInstanceId(queue_[i]);
      }
    }
    return "";
  }

  // The runner's task: one attempt at the head of the queue.
  void ProcessQueueHead() {
    Json head;
    bool ended = false;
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
    head_failures_ = 0;
    if (on_completed_) {
      on_completed_();
    }
  }

  // One attempt at the head; true when it is to leave the queue.
  bool PerformHead(const Json& head) {
    Json result;
    try {
      result = PerformNow(head);
      head_failures_ = 0;
    } catch (const std::exception& error) {
      return GiveUpAfterFailure(head, error.what());
    }
    return result[result_keys::kStatus].string_value() == result_values::kCompleted;
  }

  // Counts the head's failure and pauses before the next attempt; after kMaxHeadFailures in a row the
  // head gets its final report instead, and true says that it leaves the queue.
  bool GiveUpAfterFailure(const Json& head, const std::string& error) {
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
    std::unique_lock lock(queue_mutex_);
    pause_ended_.wait_for(lock, HeadFailureBackoff(head_failures_, error_backoff_, max_error_backoff_),
                          [&] { return stopped_ || closing_ || ends_.HasStop(id); });
    return false;
  }

  // Runs the record unless a stop request or its deadline ends it first; a stopped record counts as
  // completed once its failure is reported.
  Json PerformNow(const Json& batch_instance) {
    Json result;
    StopRequest stop = ShouldStop(batch_instance);
    if (stop.kind == RunStop::kNone) {
      const std::shared_ptr<IBatchAction> instance = instance_maker_->MakeBatchInstance(
          batch_instance, [this, batch_instance] { return StopOf(batch_instance); });
      if (!instance) {
        throw std::runtime_error("No batch instance was made for " + GetBatchInstanceId(batch_instance));
      }
      result = instance->Perform(Json());
      stop = ShouldStop(batch_instance);
      if (stop.kind == RunStop::kNone) {
        return result;
      }
    } else {
      QXLOG(qxlogger::TL::Warning, "Batch instance {} leaves the queue without being run: {}",
            GetBatchInstanceId(batch_instance), stop.reason);
    }
    maintainer_maker_(batch_instance)->ReportFailure(stop.reason);
    return Json::object{{result_keys::kStatus, result_values::kCompleted}};
  }

  // The running instance's stop predicate. The agent's shutdown weighs first: it only pauses the run.
  RunStop StopOf(const Json& batch_instance) {
    if (stopped_) {
      return RunStop::kAgentShutdown;
    }
    return ShouldStop(batch_instance).kind;
  }

  // The stop request recorded for the record, else its passed deadline (recorded then as its request).
  StopRequest ShouldStop(const Json& batch_instance) {
    const std::string id = GetBatchInstanceId(batch_instance);
    const bool expired = IsCompletionDeadlinePassed(batch_instance, clock_());
    const std::lock_guard lock(queue_mutex_);
    StopRequest stop = ends_.StopOf(id);
    if (stop.kind == RunStop::kNone && expired) {
      stop = StopRequest{RunStop::kDeadline, qxerrors::GetMessageText(qxerrors::kMsgTerminatedByTimeLimit)};
      ends_.RecordStop(id, stop);
    }
    return stop;
  }

  // Takes the finished head off, stored as ended first, then the queue file, and removes its files. The
  // run mutex keeps a reporter pass from reporting the next head as waiting while it becomes the head.
  void RemoveHead(const Json& head) {
    const std::lock_guard run_lock(run_mutex_);
    {
      const std::lock_guard lock(queue_mutex_);
      ends_.StoreEnd(head);
      // Only this thread removes records, so the head is still `head`.
      storage_->Write(Json::object{{kQueueKey, Json::array(queue_.begin() + 1, queue_.end())}});
      queue_.pop_front();
      ends_.ForgetStop(GetBatchInstanceId(head));
    }
    maintainer_maker_(head)->Cleanup();
  }

  // The reporter's task: every record behind the head is told the name of the record directly ahead.
  void ReportWaitingInstances() {
    const std::lock_guard run_lock(run_mutex_);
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
  const std::chrono::milliseconds max_error_backoff_;
  const std::filesystem::path instance_folders_;

  // Held by the reporter for a whole pass and by the runner while it takes a finished head off; always
  // taken before queue_mutex_.
  std::mutex run_mutex_;

  // Guarded by queue_mutex_, which is never held while an instance, a maintainer or a callback runs.
  // The workers are notified under it, so that no other thread ever holds a worker's last reference.
  std::mutex queue_mutex_;
  std::condition_variable pause_ended_;
  std::deque<Json> queue_;
  // The stops and the ended runs; asks IsQueued.
  EndedRuns ends_;
  bool loaded_ = false;
  // The queue file existed at the load but did not parse.
  bool queue_file_unreadable_ = false;
  bool closing_ = false;
  std::shared_ptr<IListener> reporter_;
  std::shared_ptr<IListener> runner_;
  // Written under queue_mutex_; read without it by the running instance's stop predicate.
  std::atomic<bool> stopped_{false};

  // Touched only by the runner's thread: the failures of the current head in a row.
  int head_failures_ = 0;
};

}  // namespace

std::chrono::milliseconds HeadFailureBackoff(int failures, std::chrono::milliseconds first,
                                             std::chrono::milliseconds longest) {
  std::chrono::milliseconds pause = first;
  for (int i = 1; i < failures && pause < longest; ++i) {
    pause *= 2;
  }
  return std::min(pause, longest);
}

std::shared_ptr<IStorage> MakeInstancePoolStorage(const std::filesystem::path& states_folder) {
  return MakeFileStorage(states_folder / "instance_pool.json");
}

std::shared_ptr<IStorage> MakeInstancePoolEndsStorage(const std::filesystem::path& states_folder) {
  return MakeFileStorage(states_folder / "instance_pool_ends.json");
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
    BatchInstanceMaintainerMaker maintainer_maker, std::function<void()> on_completed,
    std::function<Timestamp()> clock, std::chrono::milliseconds error_backoff,
    std::chrono::milliseconds max_error_backoff, std::filesystem::path instance_folders,
    std::shared_ptr<IStorage> ends_storage) {
  return std::make_shared<BatchInstancePool>(std::move(storage), std::move(instance_maker),
                                             std::move(maintainer_maker), std::move(on_completed),
                                             std::move(clock), error_backoff, max_error_backoff,
                                             std::move(instance_folders), std::move(ends_storage));
}

}  // namespace qxagent
