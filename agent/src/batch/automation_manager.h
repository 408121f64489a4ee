// IAutomationManager: the owner of the server's automations. It stores the accepted document in
// "automations.json" and hands it to the batch scheduler, also after a restart without the server. It is
// the one that weighs documents (by StoredDocumentManager's rules): SetSchedules drops one with an empty
// eTag, the eTag of the last accepted one, a lower timestamp or no "batch_schedules" array, and the
// scheduler takes whatever it is handed.
//
// Start makes its worker once; the worker's first step weighs the document received so far against the
// stored one, every later step applies a newer received document. Start after Stop does nothing.
//
// Threads:   every operation may run on any thread (the reader thread, the offline starter, the core).
//            Steps run on the manager's worker holding its mutex, the file write and the scheduler's
//            SetSchedules included: lock order automation manager, then scheduler. GetSchedules and
//            StopBatchInstance take no lock of the manager.
// Ownership: made by the automation subsystem and owned by the agent core; the handlers hold it weakly.
//            It owns the scheduler. The destructor calls Stop.
// Errors:    Start, Stop and SetSchedules raise nothing; a failed step is logged by the worker and run
//            again (the first step again if that one failed) until it succeeds or the manager stops.
//            GetSchedules and StopBatchInstance pass on the errors of the storage and the scheduler.
// Blocking:  SetSchedules and Start wait while a step runs; Stop waits for the step under way.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "batch/batch_scheduler.h"
#include "foundation/storage/storage.h"
#include "foundation/system/async_processor.h"
#include "foundation/system/subsystem.h"

namespace qxagent {

// ISubsystem first, IBatchScheduler second; it adds nothing of its own.
class IAutomationManager : public ISubsystem, public IBatchScheduler {};

// The manager over `storage` ("automations.json") and `scheduler`, which it owns. It starts nothing: the
// worker is made by the first Start. A step that fails is run again after `error_backoff`.
std::shared_ptr<IAutomationManager> MakeAutomationManager(
    std::shared_ptr<IStorage> storage, std::shared_ptr<IBatchScheduler> scheduler,
    std::chrono::milliseconds error_backoff = kDefaultErrorBackoff);

// The storage of "automations.json" in `folder` (the states folder): a file storage that logs
// "Saving automations: {}" with the document before each Write.
std::shared_ptr<IStorage> MakeAutomationStorage(const std::filesystem::path& folder);

}  // namespace qxagent
