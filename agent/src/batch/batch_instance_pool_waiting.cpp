#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/automation_records.h"
#include "batch/batch_instance_id.h"
#include "batch/batch_instance_pool_impl.h"
#include "foundation/errors/message_texts.h"
#include "foundation/log/logger.h"

namespace qxagent {

namespace {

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

}  // namespace

void BatchInstancePool::ReviseWaitingRuns(const Json& schedule_items,
                                          const WaitingRunJudge& is_still_scheduled,
                                          const WithdrawnRunsListener& on_withdrawing) {
  // The run mutex keeps a reporter pass from reporting a withdrawn run, and so from making its folder
  // again, while it leaves; and the runner from taking the head off meanwhile, so that the waiting runs
  // stay waiting until the queue is written. Records may still join at the back.
  MutexLock run_lock(run_mutex_);
  std::vector<Json> waiting;
  {
    MutexLock lock(queue_mutex_);
    LoadQueue();
    waiting.assign(queue_.begin() + (queue_.empty() ? 0 : 1), queue_.end());
  }
  // Only the items of the waiting runs' automations are kept, each made as a value once: the list is read
  // in place, as one of records of plain values is held packed and its every item as a value costs many
  // times the line. Of items sharing an id, the first speaks for the automation.
  std::unordered_map<std::string, std::optional<Json>> items;
  for (const Json& record : waiting) {
    items.emplace(record[record_keys::kId].string_value(), std::nullopt);
  }
  schedule_items.for_each_item([&items](const Json& item) {
    if (const auto entry = items.find(item[record_keys::kId].string_value());
        entry != items.end() && !entry->second) {
      entry->second = item;
    }
  });
  std::erase_if(items, [](const auto& entry) { return !entry.second; });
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
    MutexLock lock(queue_mutex_);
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
      // A record that joined while the reports went out was not judged: it stays as it came.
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

void BatchInstancePool::LogWithdrawal(const Withdrawal& withdrawal) {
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

void BatchInstancePool::ReportWithdrawals(const std::vector<Withdrawal>& withdrawn) {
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

void BatchInstancePool::ReportWaitingInstances() {
  MutexLock run_lock(run_mutex_);
  std::vector<std::pair<std::string, Json>> waiting;
  {
    MutexLock lock(queue_mutex_);
    for (std::size_t i = 1; i < queue_.size(); ++i) {
      waiting.emplace_back(queue_[i - 1][record_keys::kName].string_value(), queue_[i]);
    }
  }
  const std::string text = qxerrors::GetMessageText(qxerrors::kMsgWaitingForOtherAutomation);
  for (const auto& [ahead, record] : waiting) {
    maintainer_maker_(record)->ReportPending(fmt::format(fmt::runtime(text), ahead));
  }
}

}  // namespace qxagent
