// The batch scheduler's inner parts, for its own source and its tests: the scheduler without a worker
// (BatchSchedulerSync), driven pass by pass with the time of each pass, and the computation of one
// schedule item's next run.
//
// Threads:   RunDueSchedules runs on one thread at a time (the scheduler's worker); SetSchedules,
//            GetSchedules and StopBatchInstance may run on any thread meanwhile. A pass works on the
//            schedules and the next-run list as they were when it began.
// Ownership: as MakeBatchScheduler (batch_scheduler.h).
// Errors:    RunDueSchedules raises the errors of the state storage and of the pool's AddBatchInstances
//            and ReviseWaitingRuns; the pass ends there and its due runs wait for the next pass. Errors of
//            one item's computation are logged and give that item no run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "batch/batch_scheduler.h"
#include "batch/schedule_string.h"
#include "batch/time_zone_converter.h"
#include "foundation/json/json.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// How often every item's next run is computed again, also when nothing changed: a change of the zone's
// offset, or a refused schedule, is taken into account within this span.
inline constexpr std::int64_t kNextRunRecomputeSeconds = 60;

// One item's computed next run.
struct NextRunItem {
  // The other two members hold a computed result.
  bool calculated = false;
  // The run as a UTC time point; not valid when there is none.
  Timestamp nextRun;
  // The "instance_id_suffix" of that run: its time in the schedule's zone ('YYYY-MM-DD_hh-mm-ss'),
  // followed by "_" and the zone's name when the item names one.
  std::string idSuffix;

  friend bool operator==(const NextRunItem&, const NextRunItem&) = default;
};

class IBatchSchedulerSync : public IBatchScheduler {
 public:
  // One pass at `now` (whole seconds since 1970, UTC): tells the pool of a document it has not heard of
  // (ReviseWaitingRuns), computes the next runs that are not computed yet (all of them at the first
  // pass, every kNextRunRecomputeSeconds and when `now` went back), and hands the due runs to the pool
  // together, writing their schedule states right after.
  virtual void RunDueSchedules(long long now) = 0;
};

// The scheduler's data and passes, without a worker: SetSchedules only stores the document.
std::shared_ptr<IBatchSchedulerSync> MakeBatchSchedulerSync(
    std::shared_ptr<IScheduleStateStorage> schedule_state, BatchTimezoneConverterFactory converter_factory,
    std::shared_ptr<FirstInstallHolder> first_install, std::weak_ptr<IBatchInstancePool> pool);
// The same over key storages, one write for each run's state.
std::shared_ptr<IBatchSchedulerSync> MakeBatchSchedulerSync(std::shared_ptr<IStorageMaker> schedule_state,
                                                            BatchTimezoneConverterFactory converter_factory,
                                                            std::shared_ptr<FirstInstallHolder> first_install,
                                                            std::weak_ptr<IBatchInstancePool> pool);

// The next run of one schedule item from UTC times: `settings` in force from `settings_from`, in the zone
// `zone` ("settings_timezone"), last run `previous_start` (not valid when none), `retry_minutes` (below 0
// counts as 0). A run not later than `previous_start` counts as none. The result is calculated.
// Raises quorvex_error for a settings text or zone name that is refused.
NextRunItem CalculateNextRunItem(const std::string& settings, const std::string& zone,
                                 const BatchTimezoneConverterFactory& converter_factory,
                                 Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                 Timestamp now);
// The same for `schedule`, which ParseBatchSchedule made of the item's settings already (whatever its
// effectiveFrom); raises only for a zone name that is refused.
NextRunItem CalculateNextRunItem(const BatchSchedule& schedule, const std::string& zone,
                                 const BatchTimezoneConverterFactory& converter_factory,
                                 Timestamp settings_from, Timestamp previous_start, int retry_minutes,
                                 Timestamp now);

// Whether the automation's item now in force would still have started the waiting run `batch_instance`
// (a batch instance record) at its "instance_start_time": an item whose "settings" and
// "settings_timezone" are the run's own keeps it; any other must be enabled and give a run at that
// instant (IsRunTimeOfSchedule). A zone name that is refused gives false.
bool IsWaitingRunStillScheduled(const Json& batch_instance, const Json& schedule_item,
                                const BatchTimezoneConverterFactory& converter_factory);

}  // namespace qxagent
