#include "batch/batch_scheduler.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/automation_records.h"
#include "batch/batch_instance_pool.h"
#include "batch/batch_scheduler_internal.h"
#include "batch/next_run.h"
#include "batch/schedule_state_storage.h"
#include "batch/schedule_string.h"
#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"
#include "foundation/settings/first_install_holder.h"
#include "foundation/storage/storage.h"
#include "foundation/system/async_processor.h"
#include "foundation/system/mutex.h"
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
std::string CompletionDeadline(Timestamp start, int retry_minutes) {
  if (retry_minutes <= 0) {
    return "";
  }
  return FormatDateTime(Timestamp(start.Seconds() + static_cast<std::int64_t>(retry_minutes) * 60));
}

// The schedule states as the passes use them, read automation by automation and written once for all
// the runs of a pass. Each keeps what it read until the scheduler's next write: the scheduler is the only
// writer, and a write's pruning may drop other automations' states too.
class ScheduleStates {
 public:
  using Writes = std::vector<std::pair<std::string, Json>>;
  virtual ~ScheduleStates() = default;
  virtual Json Read(const std::string& id) = 0;
  // The states in hand-over order; of two for one id, the later stays.
  virtual void Write(const Writes& states) = 0;
};

// Over the whole document: one read of the file serves every automation, one write stores a pass.
class WholeScheduleStates final : public ScheduleStates {
 public:
  explicit WholeScheduleStates(std::shared_ptr<IScheduleStateStorage> storage)
      : storage_(std::move(storage)) {}

  Json Read(const std::string& id) override {
    if (!read_) {
      states_ = storage_->Read();
      read_ = true;
    }
    return states_[id];
  }

  void Write(const Writes& states) override {
    read_ = false;
    states_ = Json();
    Json::object written;
    for (const auto& [id, state] : states) {
      written[id] = state;
    }
    storage_->Write(written);
  }

 private:
  const std::shared_ptr<IScheduleStateStorage> storage_;
  bool read_ = false;
  Json states_;
};

// Over key storages, which store one automation at a time: each state is read and written by itself.
class KeyedScheduleStates final : public ScheduleStates {
 public:
  explicit KeyedScheduleStates(std::shared_ptr<IStorageMaker> maker) : maker_(std::move(maker)) {}

  Json Read(const std::string& id) override {
    if (const auto known = states_.find(id); known != states_.end()) {
      return known->second;
    }
    Json state = maker_->Make(id)->Read();
    states_.emplace(id, state);
    return state;
  }

  void Write(const Writes& states) override {
    states_.clear();
    for (const auto& [id, state] : states) {
      maker_->Make(id)->Write(state);
    }
  }

 private:
  const std::shared_ptr<IStorageMaker> maker_;
  std::unordered_map<std::string, Json> states_;
};

class BatchSchedulerSync : public IBatchSchedulerSync {
 public:
  using NextRunList = std::vector<NextRunItem>;
  // A schedule item due in a pass, with its place in the list.
  struct DueItem {
    std::size_t index;
    Json item;
  };

  BatchSchedulerSync(std::unique_ptr<ScheduleStates> schedule_states,
                     BatchTimezoneConverterFactory converter_factory,
                     std::shared_ptr<FirstInstallHolder> first_install,
                     std::weak_ptr<IBatchInstancePool> pool)
      : schedule_states_(std::move(schedule_states)),
        converter_factory_(std::move(converter_factory)),
        first_install_(std::move(first_install)),
        pool_(std::move(pool)) {}

  // Every document becomes the current one, unweighed: the automation manager in front of the scheduler
  // has dropped the stale and repeated ones already.
  void SetSchedules(const Json& automations) override {
    if (const auto pool = pool_.lock()) {
      pool->Start();
    }
    {
      MutexLock lock(mutex_);
      next_runs_ = std::make_shared<NextRunList>();
      schedules_ = automations;
      ++generation_;
    }
    LogSchedules(automations);
  }

  Json GetSchedules() const override {
    MutexLock lock(mutex_);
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
    std::uint64_t generation = 0;
    {
      MutexLock lock(mutex_);
      schedules = schedules_;
      next_runs = next_runs_;
      generation = generation_;
    }
    ReviseWaitingRuns(schedules, generation);
    if (generation != parsed_generation_) {
      parsed_settings_.clear();
      parsed_generation_ = generation;
    }
    CalculateNextRuns(schedules, *next_runs, Timestamp(now));
  }

 private:
  void LogSchedules(const Json& automations) const {
    const Timestamp install_time = ReadInstallTime(first_install_);
    std::set<std::string> seen;
    std::set<std::string> warned;
    bool empty_id_warned = false;
    // Every read of the kept document walks its list in place: one of records of plain values is held
    // packed, and array_items() would make every item a value kept beside it, many times the line.
    automations[record_keys::kBatchSchedules].for_each_item([&](const Json& item) {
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
    });
  }

  // The first pass over a new document tells the pool of it before it hands over any run of its own, so
  // that a waiting run of an automation the document dropped, disabled or moved leaves the queue with its
  // final report, and one of an automation it changed otherwise runs the new item. Being done in the pass, it
  // also catches a run that a pass over the older document handed over while the new one arrived. A failure
  // is tried again by the next pass.
  void ReviseWaitingRuns(const Json& automations, std::uint64_t generation) {
    if (generation == revised_generation_) {
      return;
    }
    const auto pool = pool_.lock();
    if (!pool) {
      return;
    }
    // A document without a list (no automations stored yet) says nothing of the queued runs.
    if (CarriesSchedules(automations)) {
      pool->ReviseWaitingRuns(
          automations[record_keys::kBatchSchedules],
          [this](const Json& batch_instance, const Json& schedule_item) {
            return IsWaitingRunStillScheduled(batch_instance, schedule_item, converter_factory_);
          },
          [this](const std::vector<Json>& withdrawn) { GiveBackWithdrawnStarts(withdrawn); });
    }
    revised_generation_ = generation;
  }

  // A run withdrawn unrun was not made: its automation's previous start goes back to the one before it,
  // or a ONCE moved to a later time would count it as its run and never run, and a MONTHLY moved to a
  // later hour of the same day would skip the day. The pool calls this before it stores the runs as ended
  // and before the queue file loses them, so that a crash in between withdraws them again and this finds
  // the states given back already.
  void GiveBackWithdrawnStarts(const std::vector<Json>& withdrawn) {
    ScheduleStates::Writes states;
    std::unordered_map<std::string, Json> given_back;
    for (const Json& record : withdrawn) {
      const std::string& id = record[record_keys::kId].string_value();
      const auto known = given_back.find(id);
      const Json state = known != given_back.end() ? known->second : schedule_states_->Read(id);
      const Timestamp start = ParseDateTime(record[record_keys::kInstanceStartTime].string_value());
      Json changed = WithdrawnRunScheduleState(state, start);
      if (changed.is_null()) {
        continue;
      }
      const Timestamp earlier = ParseDateTime(changed["previous_start"].string_value());
      QXLOG(kLogLevel,
            "The run of batch schedule \"{}\" at {} UTC left the queue unrun; its previous start is {} again",
            id, FormatDateTime(start), earlier.IsValid() ? FormatDateTime(earlier) + " UTC" : "none");
      given_back[id] = changed;
      states.emplace_back(id, std::move(changed));
    }
    if (!states.empty()) {
      schedule_states_->Write(states);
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
    const Json& items = automations[record_keys::kBatchSchedules];
    next_runs.resize(items.size());
    std::vector<DueItem> due;
    const bool computes =
        recompute || std::any_of(next_runs.begin(), next_runs.end(),
                                 [](const NextRunItem& entry) { return !entry.calculated; });
    if (computes) {
      std::size_t i = 0;
      items.for_each_item([&](const Json& item) {
        NextRunItem& entry = next_runs[i];
        if (!entry.calculated || recompute) {
          entry = Calculate(item, entry, install_time, now, recompute);
        }
        if (entry.calculated && IsDue(entry.nextRun, now)) {
          due.push_back({i, item});
        }
        ++i;
      });
    } else {
      // Most passes compute nothing: the list, which a packed one makes an item at a time, is read only
      // for the items due, so that a long list held costs an idle pass no more than its entries.
      std::vector<std::size_t> due_at;
      for (std::size_t i = 0; i < next_runs.size(); ++i) {
        if (IsDue(next_runs[i].nextRun, now)) {
          due_at.push_back(i);
        }
      }
      std::size_t i = 0;
      if (!due_at.empty()) {
        items.any_item([&](const Json& item) {
          if (due_at[due.size()] == i) {
            due.push_back({i, item});
          }
          ++i;
          return due.size() == due_at.size();
        });
      }
    }
    if (due.empty()) {
      return;
    }
    if (const auto pool = pool_.lock()) {
      HandOver(next_runs, due, now, *pool);
    }
  }

  NextRunItem Calculate(const Json& item, const NextRunItem& before, Timestamp install_time, Timestamp now,
                        bool recompute) {
    const std::string& name = item["name"].string_value();
    const Json state = schedule_states_->Read(item["id"].string_value());
    const Timestamp previous_start = ParseDateTime(state["previous_start"].string_value());
    WarnOnceOfAClockGoneBack(item["id"].string_value(), name, previous_start, now);
    // Runs from before the agent was installed are never made up.
    const Timestamp settings_from =
        std::max(ParseDateTime(item["settings_last_modified"].string_value()), install_time);
    const std::string& settings = item["settings"].string_value();
    const std::string& zone = item["settings_timezone"].string_value();
    NextRunItem result;
    try {
      if (const std::optional<BatchSchedule>& schedule = ParsedSettings(settings)) {
        result = CalculateNextRunItem(*schedule, zone, converter_factory_, settings_from, previous_start,
                                      HandOverWindowMinutes(item), now);
      } else {
        result = CalculateNextRunItem(settings, zone, converter_factory_, settings_from, previous_start,
                                      HandOverWindowMinutes(item), now);
      }
    } catch (const std::exception& error) {
      QXLOG(kLogLevel, "Failed to calculate next run for {}. {}", name, error.what());
      return NextRunItem{true, Timestamp(), ""};
    }
    if (!recompute || (before.calculated && before.nextRun != result.nextRun)) {
      QXLOG(kLogLevel, "Next run {} UTC: {}", FormatDateTime(result.nextRun), name);
    }
    return result;
  }

  // Each settings text is parsed once for each document rather than at every pass, where matching the
  // grammar was most of a pass's work. A refused text is kept as none and computed from its text, so that
  // the error logged is the one the parser raises, after the zone's.
  const std::optional<BatchSchedule>& ParsedSettings(const std::string& settings) {
    const auto [entry, added] = parsed_settings_.try_emplace(settings);
    if (added) {
      try {
        entry->second = ParseBatchSchedule(settings, Timestamp());
      } catch (const std::exception&) {
        entry->second.reset();
      }
    }
    return entry->second;
  }

  // A stored start later than now is the clock having gone back; the next run is computed from now, and
  // this is said once for each schedule until its start is no longer ahead of the clock.
  void WarnOnceOfAClockGoneBack(const std::string& id, const std::string& name, Timestamp previous_start,
                                Timestamp now) {
    if (!previous_start.IsValid() || previous_start <= now) {
      clock_back_warned_.erase(id);
      return;
    }
    if (clock_back_warned_.insert(id).second) {
      QXLOG(
          qxlogger::TL::Warning,
          "The previous start {} UTC of batch schedule \"{}\" is later than now ({} UTC): the clock went back; the schedule goes on from now: {}",
          FormatDateTime(previous_start), id, FormatDateTime(now), name);
    }
  }

  // The records are handed over before their states are written: a crash in between hands the same runs
  // over again after the restart, and the pool, which refuses a batch instance id that it holds or has
  // run, keeps each once. The other order lost the runs for good. All the due runs of a pass go to the
  // pool in one call and their states in one write, so that a burst of runs due at once costs two file
  // writes rather than two for each run, and the pass does not hold the thread it shares.
  void HandOver(NextRunList& next_runs, const std::vector<DueItem>& due, Timestamp now,
                IBatchInstancePool& pool) {
    Json::array records;
    ScheduleStates::Writes states;
    for (const auto& [i, item] : due) {
      const NextRunItem& entry = next_runs[i];
      const std::string& name = item["name"].string_value();
      QXLOG(kLogLevel, "Due now {} UTC <= {} UTC: {}", FormatDateTime(entry.nextRun), FormatDateTime(now),
            name);
      const int retry_minutes = RetryWindowMinutes(item);
      Json::object record = item.object_items();
      record["instance_start_time"] = FormatDateTime(entry.nextRun);
      record["instance_id_suffix"] = entry.idSuffix;
      record["instance_completion_deadline"] = CompletionDeadline(entry.nextRun, retry_minutes);
      QXLOG(kLogLevel, "Adding batch instance to queue: {}", name);
      records.emplace_back(std::move(record));
      const std::string& id = item["id"].string_value();
      states.emplace_back(id,
                          HandedOverScheduleState(schedule_states_->Read(id), entry.nextRun, retry_minutes));
    }
    pool.AddBatchInstances(std::move(records));
    for (const DueItem& entry : due) {
      QXLOG(kLogLevel, "Storing schedule state: {}", entry.item["name"].string_value());
    }
    schedule_states_->Write(states);
    // The next pass computes the run after each of these from the state just written.
    for (const DueItem& entry : due) {
      next_runs[entry.index] = NextRunItem{};
    }
  }

  // Constant after construction; the states' cache is touched only by RunDueSchedules.
  const std::unique_ptr<ScheduleStates> schedule_states_;
  const BatchTimezoneConverterFactory converter_factory_;
  const std::shared_ptr<FirstInstallHolder> first_install_;
  const std::weak_ptr<IBatchInstancePool> pool_;

  // The entries of a list are touched only by the pass that took it.
  mutable Mutex mutex_;
  Json schedules_ QX_GUARDED_BY(mutex_);
  std::shared_ptr<NextRunList> next_runs_ QX_GUARDED_BY(mutex_) = std::make_shared<NextRunList>();
  // Counts the documents set, so that a pass knows whether the pool has heard of the one it works on.
  std::uint64_t generation_ QX_GUARDED_BY(mutex_) = 0;

  // Touched only by RunDueSchedules, which runs on one thread at a time.
  Timestamp last_computation_;
  std::uint64_t revised_generation_ = 0;
  // The schedules whose stored start ahead of the clock was logged.
  std::set<std::string> clock_back_warned_;
  // The settings texts of the document `parsed_generation_` parsed so far, by text.
  std::unordered_map<std::string, std::optional<BatchSchedule>> parsed_settings_;
  std::uint64_t parsed_generation_ = 0;
};

class BatchScheduler : public IBatchScheduler {
 public:
  BatchScheduler(std::shared_ptr<IBatchSchedulerSync> sync, WallClock now, std::chrono::milliseconds period)
      : sync_(std::move(sync)),
        worker_(MakeSharedPeriodAsyncProcessor(
            [sync = sync_, now = std::move(now)](bool& done) {
              sync->RunDueSchedules(ToTimestamp(now()).Seconds());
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

namespace {

std::shared_ptr<IBatchTimezoneConverter> ConverterOf(const std::string& zone,
                                                     const BatchTimezoneConverterFactory& converter_factory) {
  auto converter = converter_factory(zone);
  if (converter == nullptr) {
    throw qxerrors::quorvex_error(qxerrors::kScheduleInvalidTimezone);
  }
  return converter;
}

NextRunItem MakeNextRunItem(const NextRunTimes& times, const std::string& zone,
                            const IBatchTimezoneConverter& converter) {
  NextRunItem item;
  item.calculated = true;
  item.nextRun = times.utc_time;
  item.idSuffix = FormatDateTimeForFileName(times.zone_time);
  if (!zone.empty()) {
    item.idSuffix += "_" + zone;
  }
  // The second pass of an hour the zone repeats (an EVERY run) is named by its UTC time: its wall-clock
  // name is the first pass's, and a batch instance id names one run.
  if (times.utc_time.IsValid() && converter.ToUtc(times.zone_time) != times.utc_time) {
    item.idSuffix = FormatDateTimeForFileName(times.utc_time) + "_UTC";
  }
  return item;
}

}  // namespace

NextRunItem CalculateNextRunItem(const std::string& settings, const std::string& zone,
                                 const BatchTimezoneConverterFactory& converter_factory,
                                 Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                 Timestamp now) {
  const auto converter = ConverterOf(zone, converter_factory);
  return MakeNextRunItem(CalculateNextRunInUtc(settings, *converter, settings_from, previous_start,
                                               std::max(retry_minutes, 0), now),
                         zone, *converter);
}

NextRunItem CalculateNextRunItem(const BatchSchedule& schedule, const std::string& zone,
                                 const BatchTimezoneConverterFactory& converter_factory,
                                 Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                 Timestamp now) {
  const auto converter = ConverterOf(zone, converter_factory);
  return MakeNextRunItem(CalculateNextRunInUtc(schedule, *converter, settings_from, previous_start,
                                               std::max(retry_minutes, 0), now),
                         zone, *converter);
}

bool IsWaitingRunStillScheduled(const Json& batch_instance, const Json& schedule_item,
                                const BatchTimezoneConverterFactory& converter_factory) {
  const std::string& settings = schedule_item[record_keys::kSettings].string_value();
  const std::string& zone = schedule_item[record_keys::kSettingsTimezone].string_value();
  if (settings == batch_instance[record_keys::kSettings].string_value() &&
      zone == batch_instance[record_keys::kSettingsTimezone].string_value()) {
    return true;
  }
  const Timestamp start = ParseDateTime(batch_instance[record_keys::kInstanceStartTime].string_value());
  try {
    const auto converter = converter_factory(zone);
    return converter != nullptr && IsRunTimeOfSchedule(settings, *converter, start);
  } catch (const std::exception& error) {
    QXLOG(kLogLevel, "Batch schedule \"{}\" cannot be weighed against its waiting run: {}",
          schedule_item[record_keys::kId].string_value(), error.what());
    return false;
  }
}

std::shared_ptr<IBatchSchedulerSync> MakeBatchSchedulerSync(
    std::shared_ptr<IScheduleStateStorage> schedule_state, BatchTimezoneConverterFactory converter_factory,
    std::shared_ptr<FirstInstallHolder> first_install, std::weak_ptr<IBatchInstancePool> pool) {
  return std::make_shared<BatchSchedulerSync>(
      std::make_unique<WholeScheduleStates>(std::move(schedule_state)), std::move(converter_factory),
      std::move(first_install), std::move(pool));
}

std::shared_ptr<IBatchSchedulerSync> MakeBatchSchedulerSync(std::shared_ptr<IStorageMaker> schedule_state,
                                                            BatchTimezoneConverterFactory converter_factory,
                                                            std::shared_ptr<FirstInstallHolder> first_install,
                                                            std::weak_ptr<IBatchInstancePool> pool) {
  return std::make_shared<BatchSchedulerSync>(
      std::make_unique<KeyedScheduleStates>(std::move(schedule_state)), std::move(converter_factory),
      std::move(first_install), std::move(pool));
}

std::shared_ptr<IBatchScheduler> MakeBatchScheduler(std::shared_ptr<IScheduleStateStorage> schedule_state,
                                                    BatchTimezoneConverterFactory converter_factory,
                                                    std::shared_ptr<FirstInstallHolder> first_install,
                                                    std::weak_ptr<IBatchInstancePool> pool, WallClock now,
                                                    std::chrono::milliseconds period) {
  return std::make_shared<BatchScheduler>(
      MakeBatchSchedulerSync(std::move(schedule_state), std::move(converter_factory),
                             std::move(first_install), std::move(pool)),
      std::move(now), period);
}

std::shared_ptr<IBatchScheduler> MakeBatchScheduler(std::shared_ptr<IStorageMaker> schedule_state,
                                                    BatchTimezoneConverterFactory converter_factory,
                                                    std::shared_ptr<FirstInstallHolder> first_install,
                                                    std::weak_ptr<IBatchInstancePool> pool, WallClock now,
                                                    std::chrono::milliseconds period) {
  return std::make_shared<BatchScheduler>(
      MakeBatchSchedulerSync(std::move(schedule_state), std::move(converter_factory),
                             std::move(first_install), std::move(pool)),
      std::move(now), period);
}

}  // namespace qxagent
