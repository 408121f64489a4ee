#include "batch/batch_scheduler.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/automation_records.h"
#include "batch/batch_instance_pool.h"
#include "batch/batch_scheduler_internal.h"
#include "batch/next_run.h"
#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/storage/storage.h"
#include "foundation/system/async_processor.h"
#include "foundation/text/read_int_like_atoi.h"

namespace qxagent {
namespace {

constexpr qxlogger::TL kLogLevel = qxlogger::TL::Info;

// The first-install time is decimal seconds; text that holds none (an unreadable file) is no time.
Timestamp ReadInstallTime(const std::shared_ptr<FirstInstallHolder>& holder) {
  if (holder == nullptr) {
    return Timestamp();
  }
  return holder->GetInstallTime();
}

// A JSON number, or text without digits, reads as 0; a negative window is no window.
int RetryWindowMinutes(const Json& item) {
  return std::max(ReadRetryMinutes(item), 0);
}

// How late a run may still be handed over: its retry window, but never less than one recomputation
// period. With no window at all, a recomputation that came at or after a run's time and before its
// hand-over would move on to the next occurrence and lose this one.
int HandOverWindowMinutes(const Json& item) {
  constexpr int kRecomputeMinutes = static_cast<int>((kNextRunRecomputeSeconds + 59) / 60);
  return std::max(RetryWindowMinutes(item), kRecomputeMinutes);
}

// With no retry window the deadline stays empty, which the pool never expires: a deadline equal to the
// start would expire the run the moment it is handed over, and it would be dropped unrun.
std::string CompletionDeadline(Timestamp start, int retryMinutes) {
  if (retryMinutes <= 0) {
    return "";
  }
  return FormatDateTime(Timestamp(start.Seconds() + static_cast<std::int64_t>(retryMinutes) * 60));
}

class BatchSchedulerSync : public IBatchSchedulerSync {
 public:
  using NextRunList = std::vector<NextRunItem>;

  BatchSchedulerSync(std::shared_ptr<IStorageMaker> scheduleState,
                     BatchTimezoneConverterFactory converterFactory,
                     std::shared_ptr<FirstInstallHolder> firstInstall, std::weak_ptr<IBatchInstancePool> pool)
      : schedule_state_(std::move(scheduleState)),
        converter_factory_(std::move(converterFactory)),
        first_install_(std::move(firstInstall)),
        pool_(std::move(pool)) {}

  void SetSchedules(const Json& automations) override {
    if (const auto pool = pool_.lock()) {
      pool->Start();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      next_runs_ = std::make_shared<NextRunList>();
      schedules_ = automations;
    }
    LogSchedules(automations);
  }

  Json GetSchedules() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return schedules_;
  }

  void StopBatchInstance(const Json& message) override {
    if (const auto pool = pool_.lock()) {
      pool->StopBatchInstance(message);
    }
  }

  void RunDueSchedules(long long now) override {
    Json schedules;
    std::shared_ptr<NextRunList> next_runs;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      schedules = schedules_;
      next_runs = next_runs_;
    }
    CalculateNextRuns(schedules, *next_runs, Timestamp(now));
  }

 private:
  void LogSchedules(const Json& automations) const {
    const Timestamp install_time = ReadInstallTime(first_install_);
    std::set<std::string> seen;
    std::set<std::string> warned;
    bool empty_id_warned = false;
    for (const Json& item : automations["batch_schedules"].array_items()) {
      const std::string& id = item["id"].string_value();
      const std::string& name = item["name"].string_value();
      const std::string& last_modified = item["settings_last_modified"].string_value();
      QXLOG(
          kLogLevel,
          "Batch schedule \"{}\" (settings={}, timezone=\"{}\", last_modified={} UTC, retry_minutes={}): {}",
          id, item["settings"].string_value(), item["settings_timezone"].string_value(), last_modified,
          item["retry_minutes"].string_value(), name);
      if (const Timestamp modified = ParseDateTime(last_modified); modified < install_time) {
        QXLOG(kLogLevel, "Schedule was last modified on {} UTC before the agent was installed on {} UTC.",
              FormatDateTime(modified), FormatDateTime(install_time));
      }
      // Such schedules still run, but they share one schedule state, so one's run can hide another's.
      if (id.empty()) {
        if (!empty_id_warned) {
          QXLOG(qxlogger::TL::Warning, "Batch schedule {} has an empty id", name);
          empty_id_warned = true;
        }
      } else if (!seen.insert(id).second && warned.insert(id).second) {
        QXLOG(qxlogger::TL::Warning,
              "Batch schedule id \"{}\" is used by more than one schedule; they share one schedule state",
              id);
      }
    }
  }

  // One pass over the list that was current when the pass began; a SetSchedules meanwhile has installed
  // a new list, and this one is dropped afterwards.
  void CalculateNextRuns(const Json& automations, NextRunList& next_runs, Timestamp now) {
    const bool recompute =
        now.Seconds() >= last_computation_.Seconds() + kNextRunRecomputeSeconds || now < last_computation_;
    if (recompute) {
      last_computation_ = now;
    }
    const Timestamp install_time = ReadInstallTime(first_install_);
    const Json::array& items = automations["batch_schedules"].array_items();
    next_runs.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Json& item = items[i];
      NextRunItem& entry = next_runs[i];
      if (!entry.calculated || recompute) {
        entry = Calculate(item, entry, install_time, now, recompute);
      }
      if (entry.calculated && IsDue(entry.nextRun, now)) {
        if (const auto pool = pool_.lock()) {
          HandOver(item, entry, now, *pool);
        }
      }
    }
  }

  NextRunItem Calculate(const Json& item, const NextRunItem& before, Timestamp installTime, Timestamp now,
                        bool recompute) {
    const std::string& name = item["name"].string_value();
    const Json state = ReadState(item["id"].string_value());
    const Timestamp previous_start = ParseDateTime(state["previous_start"].string_value());
    // Runs from before the agent was installed are never made up.
    const Timestamp settings_from =
        std::max(ParseDateTime(item["settings_last_modified"].string_value()), installTime);
    NextRunItem result;
    try {
      result = CalculateNextRunItem(item["settings"].string_value(), item["settings_timezone"].string_value(),
                                    converter_factory_, settings_from, previous_start,
                                    HandOverWindowMinutes(item), now);
    } catch (const std::exception& error) {
      QXLOG(kLogLevel, "Failed to calculate next run for {}. {}", name, error.what());
      return NextRunItem{true, Timestamp(), ""};
    }
    if (!recompute || (before.calculated && before.nextRun != result.nextRun)) {
      QXLOG(kLogLevel, "Next run {} UTC: {}", FormatDateTime(result.nextRun), name);
    }
    return result;
  }

  // The item's schedule state as its storage holds it. States are kept from one recomputation to the
  // next, which would otherwise read the whole state file once for every item: this scheduler is their
  // only writer, and it forgets them all at each of its writes, whose pruning may drop other items' too.
  Json ReadState(const std::string& id) {
    if (const auto known = states_.find(id); known != states_.end()) {
      return known->second;
    }
    Json state = schedule_state_->Make(id)->Read();
    states_.emplace(id, state);
    return state;
  }

  // The record is handed over before the state is written: a crash in between hands the same run over
  // again after the restart, and the pool, which refuses a batch instance id already queued, keeps it
  // once. The other order lost the run for good.
  void HandOver(const Json& item, NextRunItem& entry, Timestamp now, IBatchInstancePool& pool) {
    const std::string& name = item["name"].string_value();
    QXLOG(kLogLevel, "Due now {} UTC <= {} UTC: {}", FormatDateTime(entry.nextRun), FormatDateTime(now),
          name);
    const auto storage = schedule_state_->Make(item["id"].string_value());
    const int retry_minutes = RetryWindowMinutes(item);
    Json::object record = item.object_items();
    record["instance_start_time"] = FormatDateTime(entry.nextRun);
    record["instance_id_suffix"] = entry.idSuffix;
    record["instance_completion_deadline"] = CompletionDeadline(entry.nextRun, retry_minutes);
    QXLOG(kLogLevel, "Adding batch instance to queue: {}", name);
    pool.AddBatchInstance(Json(std::move(record)));
    QXLOG(kLogLevel, "Storing schedule state: {}", name);
    storage->Write(Json(Json::object{{"previous_start", FormatDateTime(entry.nextRun)},
                                     {"retry_minutes", std::to_string(retry_minutes)}}));
    states_.clear();
    // The next pass computes the run after this one from the state just written.
    entry = NextRunItem{};
  }

  // Constant after construction.
  const std::shared_ptr<IStorageMaker> schedule_state_;
  const BatchTimezoneConverterFactory converter_factory_;
  const std::shared_ptr<FirstInstallHolder> first_install_;
  const std::weak_ptr<IBatchInstancePool> pool_;

  // Guarded by mutex_. The entries of a list are touched only by the pass that took it.
  mutable std::mutex mutex_;
  Json schedules_;
  std::shared_ptr<NextRunList> next_runs_ = std::make_shared<NextRunList>();

  // Touched only by RunDueSchedules, which runs on one thread at a time.
  Timestamp last_computation_;
  std::unordered_map<std::string, Json> states_;
};

class BatchScheduler : public IBatchScheduler {
 public:
  BatchScheduler(std::shared_ptr<IBatchSchedulerSync> sync, std::function<Timestamp()> now,
                 std::chrono::milliseconds period)
      : sync_(std::move(sync)),
        worker_(MakeSharedPeriodAsyncProcessor(
            [sync = sync_, now = std::move(now)](bool& done) {
              sync->RunDueSchedules(now().Seconds());
              done = true;
            },
            static_cast<unsigned int>(period.count()))) {}

  void SetSchedules(const Json& automations) override {
    sync_->SetSchedules(automations);
    worker_->Notify();
  }

  Json GetSchedules() const override { return sync_->GetSchedules(); }

  void StopBatchInstance(const Json& message) override { sync_->StopBatchInstance(message); }

 private:
  // Constant after construction. Declared in this order so that the worker is stopped and joined before
  // the data it works on goes.
  const std::shared_ptr<IBatchSchedulerSync> sync_;
  const std::shared_ptr<IListener> worker_;
};

}  // namespace

NextRunItem CalculateNextRunItem(const std::string& settings, const std::string& zone,
                                 const BatchTimezoneConverterFactory& converterFactory,
                                 Timestamp settingsFrom, Timestamp previousStart, int retryMinutes,
                                 Timestamp now) {
  const auto converter = converterFactory(zone);
  if (converter == nullptr) {
    throw qxerrors::quorvex_error(qxerrors::kScheduleInvalidTimezone);
  }
  const NextRunTimes times = CalculateNextRunInUtc(settings, *converter, settingsFrom, previousStart,
                                                   std::max(retryMinutes, 0), now);
  NextRunItem item;
  item.calculated = true;
  item.nextRun = times.utcTime;
  item.idSuffix = FormatDateTimeForFileName(times.zoneTime);
  if (!zone.empty()) {
    item.idSuffix += "_" + zone;
  }
  return item;
}

std::shared_ptr<IBatchSchedulerSync> MakeBatchSchedulerSync(std::shared_ptr<IStorageMaker> scheduleState,
                                                            BatchTimezoneConverterFactory converterFactory,
                                                            std::shared_ptr<FirstInstallHolder> firstInstall,
                                                            std::weak_ptr<IBatchInstancePool> pool) {
  return std::make_shared<BatchSchedulerSync>(std::move(scheduleState), std::move(converterFactory),
                                              std::move(firstInstall), std::move(pool));
}

std::shared_ptr<IBatchScheduler> MakeBatchScheduler(std::shared_ptr<IStorageMaker> scheduleState,
                                                    BatchTimezoneConverterFactory converterFactory,
                                                    std::shared_ptr<FirstInstallHolder> firstInstall,
                                                    std::weak_ptr<IBatchInstancePool> pool,
                                                    std::function<Timestamp()> now,
                                                    std::chrono::milliseconds period) {
  auto sync = MakeBatchSchedulerSync(std::move(scheduleState), std::move(converterFactory),
                                     std::move(firstInstall), std::move(pool));
  return std::make_shared<BatchScheduler>(std::move(sync), std::move(now), period);
}

}  // namespace qxagent
