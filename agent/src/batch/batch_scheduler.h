// IBatchScheduler: the automations as their owners pass them along: the server's automations document
// in, the stored document out, and the server's request to stop one batch run.
//
// Threads:   every operation may run on any thread; the message handlers call them on the connection's
//            reader thread.
// Ownership: implemented by the batch scheduler and by the automation manager in front of it; callers
//            hold it weakly.
// Errors:    SetSchedules drops a document it does not accept (logged by the implementation) and raises
//            nothing for it; errors of the storage behind GetSchedules pass to the caller.
// Blocking:  SetSchedules and StopBatchInstance hand the work to a worker and return at once;
//            GetSchedules may read one small file.
#pragma once

#include "foundation/json.h"

namespace qxagent {

class IBatchScheduler {
 public:
  virtual ~IBatchScheduler() = default;

  // Offers a whole DOWNLOAD_BATCH_SCHEDULES_OUTPUT message ("eTag", "timestamp", "batch_schedules"). One
  // with an empty eTag, the eTag already received, a lower timestamp or no "batch_schedules" array is
  // dropped; an accepted one wakes the worker that applies it.
  virtual void SetSchedules(const Json& automations) = 0;
  // The stored automations document; null when none is stored.
  virtual Json GetSchedules() const = 0;
  // Passes a whole STOP_BATCH_INSTANCE message on to the batch instance pool, which stops the run that its
  // "batch_instance_id" names (now, or when that run reaches the head of the queue).
  virtual void StopBatchInstance(const Json& message) = 0;
};

}  // namespace qxagent
