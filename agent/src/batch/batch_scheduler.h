// IBatchScheduler: the automations as their owners pass them along: the server's automations document
// in, the stored document out, and the server's request to stop one batch run.
//
// Threads:   every operation may run on any thread; the message handlers call them on the connection's
//            reader thread.
// Ownership: implemented by the batch scheduler and by the automation manager in front of it; callers
//            hold it weakly.
// Errors:    SetSchedules raises nothing, also for a document it drops; errors of the storage behind
//            GetSchedules pass to the caller.
// Blocking:  SetSchedules and StopBatchInstance hand the work to a worker and do not wait for it (the
//            automation manager's SetSchedules waits while a step of its own runs); GetSchedules may read
//            one small file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "batch/time_zone_converter.h"
#include "foundation/json/json.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxagent {

class FirstInstallHolder;
class IBatchInstancePool;
class IScheduleStateStorage;
class IStorageMaker;

class IBatchScheduler {
 public:
  virtual ~IBatchScheduler() = default;

  // Offers a whole DOWNLOAD_BATCH_SCHEDULES_OUTPUT message ("eTag", "timestamp", "batch_schedules"). The
  // automation manager, which the message handler calls, drops one with an empty eTag, the eTag already
  // received, a lower timestamp or no "batch_schedules" array, and hands each other one on to the batch
  // scheduler. The batch scheduler weighs nothing: it keeps every document it is given as its current one
  // (one without a "batch_schedules" array has no automations) and wakes its worker.
  virtual void SetSchedules(const Json& automations) = 0;
  // The stored automations document; null when none is stored.
  virtual Json GetSchedules() const = 0;
  // Passes a whole STOP_BATCH_INSTANCE message on to the batch instance pool, which stops the run that its
  // "batch_instance_id" names (now, or when that run reaches the head of the queue).
  virtual void StopBatchInstance(const Json& message) = 0;
};

// How often the batch scheduler looks for due automations.
inline constexpr std::chrono::milliseconds kBatchSchedulerPeriod{1000};

// The batch scheduler: keeps each automation's next run and, once a period, hands every automation that
// has become due to `pool` as a batch instance record (the schedule item with "instance_start_time",
// "instance_id_suffix" and "instance_completion_deadline"). Each run's UTC time and retry minutes are
// stored under the automation's "id" in `schedule_state` right after the record is handed over, so a run
// is handed over once across restarts: a crash in between hands it over again, and the pool refuses a
// batch instance id it holds already. A run stays due for its retry window, and for at least one
// recomputation period when it has none. The runs due in one pass go to the pool in one
// AddBatchInstances and their states into one write of the state file (MakeScheduleStateStorage; key
// storages of an IStorageMaker are written one per run). The first pass over each new document that
// carries a list of schedules passes that list to the pool's ReviseWaitingRuns before it hands anything
// over, so that the waiting runs of automations the document dropped or changed follow it; a run that
// the pool withdraws so gives its automation's stored previous start back (to the start before it), as
// it was never made, before the pool stores its end or writes the queue file. SetSchedules
// takes every document as the new one, the same eTag or a lower timestamp included: weighing documents is
// the automation manager's, which stands in front of the scheduler.
//
// Threads:   its own worker looks for due runs right away, every `period`, and at once after each
//            SetSchedules; the worker shares its thread with the other workers of its period (the
//            data-source manager's), so an idle agent wakes once a second for both. Every operation may
//            run on any thread. The local time zone (TZ) is read at each computation.
// Ownership: the scheduler owns its worker; destroying it stops and joins the worker. The pool is held
//            weakly: while it is gone nothing is handed over and nothing is written. `converter_factory`
//            is MakeTimezoneConverter outside tests; `now` is the wall clock.
// Errors:    SetSchedules and StopBatchInstance raise nothing of their own. A schedule whose settings or
//            zone are refused is logged and has no run until the next recomputation (once a minute); an
//            error of the state storage or the pool ends a pass, and the worker tries again after its
//            pause.
// Blocking:  SetSchedules may call the pool's Start; no operation waits for the worker. A pass writes
//            the queue file and the state file at most once each, whatever number of runs fall due.
std::shared_ptr<IBatchScheduler> MakeBatchScheduler(std::shared_ptr<IScheduleStateStorage> schedule_state,
                                                    BatchTimezoneConverterFactory converter_factory,
                                                    std::shared_ptr<FirstInstallHolder> first_install,
                                                    std::weak_ptr<IBatchInstancePool> pool,
                                                    WallClock now = std::chrono::system_clock::now,
                                                    std::chrono::milliseconds period = kBatchSchedulerPeriod);
std::shared_ptr<IBatchScheduler> MakeBatchScheduler(std::shared_ptr<IStorageMaker> schedule_state,
                                                    BatchTimezoneConverterFactory converter_factory,
                                                    std::shared_ptr<FirstInstallHolder> first_install,
                                                    std::weak_ptr<IBatchInstancePool> pool,
                                                    WallClock now = std::chrono::system_clock::now,
                                                    std::chrono::milliseconds period = kBatchSchedulerPeriod);

}  // namespace qxagent
