// IAutomationManager: the owner of the server's automations. It stores the accepted document in
// "automations.json" and hands it to the batch scheduler, also after a restart without the server.
//
// Start makes its worker once; the worker's first step weighs the document received so far against the
// stored one, every later step applies a newer received document. Start after Stop does nothing.
//
// Threads:   every operation may run on any thread (the reader thread, the offline starter, the core).
// Ownership: made by the automation subsystem and owned by the agent core; the handlers hold it weakly.
// Errors:    Start and Stop raise nothing; a failed step is logged by the worker and retried.
// Blocking:  Stop waits for the step under way.
#pragma once

#include "batch/batch_scheduler.h"
#include "foundation/subsystem.h"

namespace qxagent {

// ISubsystem first, IBatchScheduler second; it adds nothing of its own.
class IAutomationManager : public ISubsystem, public IBatchScheduler {};

}  // namespace qxagent
