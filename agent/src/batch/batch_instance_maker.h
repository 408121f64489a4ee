// The wiring of one automation run: the instance maker that the batch instance pool asks for a runnable
// instance of a queued record, the maintainer maker that the pool asks for a record's reporter and
// cleaner, and the batch output that turns every progress report into a BATCH_INSTANCE_PROGRESS message
// in the persistent message queue.
//
// Threads:   the maker and the maintainer maker are read-only after construction and may be called from
//            any thread (the pool's runner and reporter); the output keeps nothing but its weak queue
//            pointer, and the queue serialises concurrent sends.
// Ownership: all three are made once by the pool's assembly; they hold their collaborators weakly, the
//            settings manager shared.
// Errors:    none of their own; what their callees raise (the queue's Enqueue, the storages) passes to
//            the caller.
// Blocking:  making touches no file and locks nothing; Output enqueues one message.
#pragma once

#include <functional>
#include <memory>

#include "batch/actions/batch_action.h"
#include "batch/actions/batch_output.h"
#include "batch/batch_instance_maintainer.h"
#include "batch/run_stop.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"

namespace qxagent {

class IDownloadManager;
class IDataSourceManager;
class IDataSourcePool;
class IMessageQueue;

class IBatchInstanceMaker {
 public:
  virtual ~IBatchInstanceMaker() = default;
  // A batch instance of the queued record, not yet run; `stop` is the pool's stop predicate, which also
  // tells why the run is to stop.
  virtual std::shared_ptr<IBatchAction> MakeBatchInstance(Json batch_instance,
                                                          RunStopPredicate stop) const = 0;
};

// Makes, per batch instance record, the maintainer that reports failures and waiting and cleans a
// finished run's folder.
using BatchInstanceMaintainerMaker = std::function<std::shared_ptr<IBatchInstanceMaintainer>(Json)>;

std::shared_ptr<IBatchInstanceMaker> MakeBatchInstanceMaker(
    std::weak_ptr<IDownloadManager> download_manager, std::weak_ptr<IDataSourceManager> data_source_manager,
    std::weak_ptr<IDataSourcePool> data_source_pool, std::weak_ptr<IMessageQueue> message_queue,
    AgentSettingsManager::Ptr settings);

BatchInstanceMaintainerMaker MakeBatchInstanceMaintainerMaker(std::weak_ptr<IMessageQueue> message_queue,
                                                              AgentSettingsManager::Ptr settings);

// The output of every progress report of a run: each report becomes a BATCH_INSTANCE_PROGRESS message
// enqueued under its "progress_id".
std::shared_ptr<IBatchOutput> MakeBatchOutput(std::weak_ptr<IMessageQueue> message_queue);

}  // namespace qxagent
