// IBatchInstancePool: the persistent queue of due automation runs ("instance_pool.json" in the states
// folder), run one at a time in queue order by the pool's own worker. Beside the queue the pool keeps
// "instance_pool_ends.json" (EndedRuns, ended_runs.h): the server's stops of queued runs, and the runs
// that left the queue for as long as the scheduler could hand them over again, so that neither a restart
// nor a repeated hand-over runs one twice or runs one the server stopped.
//
// Threads:   every operation may run on any thread: the scheduler's worker adds records, the reader
//            thread passes stop requests, the core starts and stops the pool.
// Ownership: made by the automation subsystem and owned by the agent core; the batch scheduler holds it
//            weakly. Start is idempotent and does nothing after Stop.
// Errors:    AddBatchInstance raises the storage's error when the queue file cannot be written, and the
//            record is then not queued; StopBatchInstance raises the storage's error when the stop of a
//            queued run cannot be stored, and the stop then holds only until the agent stops.
// Blocking:  AddBatchInstance rewrites the queue file, StopBatchInstance the ends file; Stop waits until
//            the running instance has given up and the pool's threads are joined.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "batch/batch_instance_maker.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/system/async_processor.h"
#include "foundation/system/subsystem.h"
#include "foundation/time/clocks.h"
#include "foundation/time/date_time.h"

namespace qxagent {

// Whether a schedule item now in force (second) would still have started the waiting run (first, a batch
// instance record) at its start time.
using WaitingRunJudge = std::function<bool(const Json& batch_instance, const Json& schedule_item)>;
// Told of the waiting runs (batch instance records) that a revision takes off the queue, once their
// final reports are out and before their ends or the queue file are written.
using WithdrawnRunsListener = std::function<void(const std::vector<Json>& batch_instances)>;

class IBatchInstancePool : public ISubsystem {
 public:
  // Queues a batch instance record (a schedule item with "instance_start_time", "instance_id_suffix" and
  // "instance_completion_deadline"); one without a valid start time or suffix is logged and dropped, and
  // one whose batch instance id is already queued (the running head included) is logged and not queued
  // again, so that two runs never share one run folder. A record of an automation that has a run waiting
  // behind the head already is logged and not queued either: the waiting run keeps its place, and an
  // automation whose runs outlast its period cannot grow the queue without bound. A record whose run
  // left the queue (completed, stopped or expired) before EndedRunRememberedUntil is logged and not
  // queued, and so is one of an automation whose newer run left the queue so: the scheduler hands a run
  // over again when it could not store that it did.
  virtual void AddBatchInstance(Json batch_instance) = 0;
  // Queues the records of one scheduler pass, in their order, with one write of the queue file: each is
  // judged as AddBatchInstance judges it (a record refused does not keep the others out). When the write
  // fails, its error is raised and none of them is queued.
  virtual void AddBatchInstances(Json::array batch_instances) = 0;
  // Brings the waiting runs (every record behind the head) in line with the schedule items (the array
  // "batch_schedules") of the automations document now in force. A waiting run leaves the queue and the file,
  // with a log line and one final report (ReportFailure), when its automation ("id") is no longer among them,
  // or when `is_still_scheduled` (run, item) says that the automation's item would not have started it at its
  // start time (disabled, or moved to another time); the report names why, or carries the server's stop
  // when the server stopped the run. Such a run counts as ended (EndedRunRememberedUntil of the run and
  // of the item, the later), so that it is never queued again, and its run folder goes. The reports go
  // out before the queue file loses the runs: a failed write or a crash in between withdraws them again,
  // and a run's final report is sent once. A run that stays takes its automation's item and keeps its
  // place, its batch instance id and the run's own keys (start time, suffix), and its deadline unless the
  // item's retry window ends earlier. The head, which has started or is about to, is never touched.
  // Raises the storage's error when the ends file or the queue file cannot be written, and then the
  // queue does not change. `is_still_scheduled` must not call the pool: it runs while the pool holds
  // off its runner and reporter. `on_withdrawing` (may be null) hears of the runs that leave after their
  // reports and before their ends are stored: an error it raises ends the revision there with the queue
  // unchanged, and a failed write or a crash before the queue file is written tells it of the same runs
  // again at the next revision. Like the judge, it must not call the pool.
  virtual void ReviseWaitingRuns(const Json& schedule_items, const WaitingRunJudge& is_still_scheduled,
                                 const WithdrawnRunsListener& on_withdrawing) = 0;
  // Takes a whole STOP_BATCH_INSTANCE message and records a stop for the run its "batch_instance_id"
  // names; a malformed id is logged and ignored. The stop of a queued run (the running head included)
  // is stored before this returns, so that after a restart the run does not start again and gets its
  // final report; the stop of a run not queued is kept in memory only and applies if it is queued
  // before the agent stops and before kMaxStopsOfRunsNotQueued newer stops came (ended_runs.h).
  virtual void StopBatchInstance(Json message) = 0;
};

// The queue file, {"queue": [records, head first]}; a missing or unreadable document is an empty queue.
std::shared_ptr<IStorage> MakeInstancePoolStorage(const std::filesystem::path& states_folder);

// The ends file beside the queue, {"stops": {batch instance id: final report text}, "ended": {batch
// instance id: remembered until, server time form}, "latest_ended": {automation id: its newest ended
// run}} (ended_runs.h); a missing or unreadable document holds nothing.
std::shared_ptr<IStorage> MakeInstancePoolEndsStorage(const std::filesystem::path& states_folder);

// Until when a run that left the queue is refused: the scheduler hands a run over while its retry window
// ("retry_minutes", at least one minute) lasts from "instance_start_time"; a minute more covers the pass
// at its end. Not valid for a record without a valid start time.
Timestamp EndedRunRememberedUntil(const Json& batch_instance);

// A head whose instance cannot be made or performed this many times in a row leaves the queue.
inline constexpr int kMaxHeadFailures = 10;
// The longest pause between two attempts at a failing head: from the default first pause of one second,
// the pauses of kMaxHeadFailures attempts add up to 55 s, so that a failing head holds the runs behind
// it, whose retry windows may be a few minutes, for less than a minute.
inline constexpr std::chrono::milliseconds kMaxHeadFailureBackoff = std::chrono::seconds(8);

// The pause before the attempt that follows `failures` (1 or more) failures in a row of one head: `first`,
// doubled for each further failure, never more than `longest`.
std::chrono::milliseconds HeadFailureBackoff(int failures, std::chrono::milliseconds first,
                                             std::chrono::milliseconds longest);

// Runs the head of the queue through `instance_maker` until its run returns "completed" or a stop request
// or its "instance_completion_deadline" (compared with `clock`) ends it; then the record leaves the queue
// and the file, its maintainer's Cleanup removes its files and `on_completed` runs. A run stopped by a
// request or its deadline gets its final failure report through the maintainer's ReportFailure. Stop is
// no such end: the instance is told that the agent shuts down (RunStop::kAgentShutdown), and the head
// stays queued to resume after the restart. Records behind the head are told through their
// maintainer's ReportPending which record they wait for.
//
// A head whose instance cannot be made or whose run throws is tried again after a pause that starts at
// `error_backoff` and doubles up to `max_error_backoff`; after kMaxHeadFailures such failures in a row it
// leaves the queue with a final failure report, so that the records behind it run. Nothing starts before
// Start. At Start, every folder in `instance_folders` (the run folders, states folder / "instance"; empty
// for none) that no queued record names is removed: a crash between a head's removal from the file and
// its clean-up left it behind.
//
// `ends_storage` (MakeInstancePoolEndsStorage; null keeps them in memory only) holds the stops and ended
// runs. A head that leaves the queue is stored as ended before the queue file loses it, so that a crash
// or a failed queue write in between takes it off unrun at the next attempt.
std::shared_ptr<IBatchInstancePool> MakeBatchInstancePool(
    std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchInstanceMaker> instance_maker,
    BatchInstanceMaintainerMaker maintainer_maker, std::function<void()> on_completed,
    WallClock clock = std::chrono::system_clock::now,
    std::chrono::milliseconds error_backoff = kDefaultErrorBackoff,
    std::chrono::milliseconds max_error_backoff = kMaxHeadFailureBackoff,
    std::filesystem::path instance_folders = {}, std::shared_ptr<IStorage> ends_storage = nullptr);

}  // namespace qxagent
