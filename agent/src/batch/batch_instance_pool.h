// IBatchInstancePool: the persistent queue of due automation runs ("instance_pool.json" in the states
// folder), run one at a time in queue order by the pool's own worker.
//
// Threads:   every operation may run on any thread: the scheduler's worker adds records, the reader
//            thread passes stop requests, the core starts and stops the pool.
// Ownership: made by the automation subsystem and owned by the agent core; the batch scheduler holds it
//            weakly. Start is idempotent and does nothing after Stop.
// Errors:    AddBatchInstance raises the storage's error when the queue file cannot be written, and the
//            record is then not queued; StopBatchInstance raises nothing.
// Blocking:  AddBatchInstance rewrites the queue file; Stop waits until the running instance has given up
//            and the pool's threads are joined.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "batch/batch_instance_maker.h"
#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/system/async_processor.h"
#include "foundation/system/subsystem.h"
#include "foundation/time/date_time.h"

namespace qxagent {

class IBatchInstancePool : public ISubsystem {
 public:
  // Queues a batch instance record (a schedule item with "instance_start_time", "instance_id_suffix" and
  // "instance_completion_deadline"); one without a valid start time or suffix is logged and dropped, and
  // one whose batch instance id is already queued (the running head included) is logged and not queued
  // again, so that two runs never share one run folder. A record of an automation that has a run waiting
  // behind the head already is logged and not queued either: the waiting run keeps its place, and an
  // automation whose runs outlast its period cannot grow the queue without bound.
  virtual void AddBatchInstance(Json batchInstance) = 0;
  // Takes a whole STOP_BATCH_INSTANCE message and records a stop for the run its "batch_instance_id"
  // names; a malformed id is logged and ignored. Stop requests live in memory only: a restart forgets
  // them.
  virtual void StopBatchInstance(Json message) = 0;
};

// The queue file, {"queue": [records, head first]}; a missing or unreadable document is an empty queue.
std::shared_ptr<IStorage> MakeInstancePoolStorage(const std::filesystem::path& statesFolder);

// A head whose instance cannot be made or performed this many times in a row leaves the queue.
inline constexpr int kMaxHeadFailures = 10;
// The longest pause between two attempts at a failing head.
inline constexpr std::chrono::milliseconds kMaxHeadFailureBackoff = std::chrono::minutes(5);

// The pause before the attempt that follows `failures` (1 or more) failures in a row of one head: `first`,
// doubled for each further failure, never more than `longest`.
std::chrono::milliseconds HeadFailureBackoff(int failures, std::chrono::milliseconds first,
                                             std::chrono::milliseconds longest);

// Runs the head of the queue through `instanceMaker` until its run returns "completed" or a stop request
// or its "instance_completion_deadline" (compared with `clock`) ends it; then the record leaves the queue
// and the file, its maintainer's Cleanup removes its files and `onCompleted` runs. A run stopped by a
// request or its deadline gets its final failure report through the maintainer's ReportFailure. Stop is
// no such end: the instance is told that the agent shuts down (RunStop::kAgentShutdown), and the head
// stays queued to resume after the restart. Records behind the head are told through their
// maintainer's ReportPending which record they wait for.
//
// A head whose instance cannot be made or whose run throws is tried again after a pause that starts at
// `errorBackoff` and doubles up to `maxErrorBackoff`; after kMaxHeadFailures such failures in a row it
// leaves the queue with a final failure report, so that the records behind it run. Nothing starts before
// Start. At Start, every folder in `instanceFolders` (the run folders, states folder / "instance"; empty
// for none) that no queued record names is removed: a crash between a head's removal from the file and
// its clean-up left it behind.
std::shared_ptr<IBatchInstancePool> MakeBatchInstancePool(
    std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchInstanceMaker> instanceMaker,
    BatchInstanceMaintainerMaker maintainerMaker, std::function<void()> onCompleted,
    std::function<Timestamp()> clock = NowSeconds,
    std::chrono::milliseconds errorBackoff = kDefaultErrorBackoff,
    std::chrono::milliseconds maxErrorBackoff = kMaxHeadFailureBackoff,
    std::filesystem::path instanceFolders = {});

}  // namespace qxagent
