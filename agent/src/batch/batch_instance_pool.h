// IBatchInstancePool: the persistent queue of due automation runs ("instance_pool.json" in the states
// folder), run one at a time in queue order by the pool's own worker.
//
// Threads:   every operation may run on any thread: the scheduler's worker adds records, the reader
//            thread passes stop requests, the core starts and stops the pool.
// Ownership: made by the automation subsystem and owned by the agent core; the batch scheduler holds it
//            weakly. Start is idempotent and does nothing after Stop.
// Errors:    AddBatchInstance raises the storage's error when the queue file cannot be written, and the
//            record is then not queued; StopBatchInstance raises nothing.
// Blocking:  AddBatchInstance rewrites the queue file; Stop waits until the running instance has given up.
#pragma once

#include "foundation/json.h"
#include "foundation/subsystem.h"

namespace qxagent {

class IBatchInstancePool : public ISubsystem {
 public:
  // Queues a batch instance record (a schedule item with "instance_start_time", "instance_id_suffix" and
  // "instance_completion_deadline"); one without a valid start time or suffix is logged and dropped.
  virtual void AddBatchInstance(Json batchInstance) = 0;
  // Takes a whole STOP_BATCH_INSTANCE message and records a stop for the run its "batch_instance_id"
  // names; a malformed id is logged and ignored.
  virtual void StopBatchInstance(Json message) = 0;
};

}  // namespace qxagent
