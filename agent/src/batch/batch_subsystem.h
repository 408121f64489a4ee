// The two long-running parts of automations as the agent core builds them: first the batch instance
// pool with everything a run needs, then the automation manager with its batch scheduler, handed that
// pool.
//
// Threads:   the factories run once, on the thread that constructs the agent core.
// Ownership: the core owns both results; collaborators owned elsewhere are passed on weakly, the
//            settings manager shared.
// Errors:    the factories catch nothing: an error making a storage or reading the folders passes to
//            the caller.
// Blocking:  building starts nothing; the parts begin their work when the core starts them.
#pragma once

#include <memory>

#include "batch/automation_manager.h"
#include "batch/batch_instance_pool.h"
#include "foundation/settings/agent_settings_manager.h"

namespace qxagent {

class IDownloadManager;
class IDataSourceManager;
class IDataSourcePool;
class IMessageQueue;

std::shared_ptr<IBatchInstancePool> MakeBatchInstancePoolSubsystem(
    std::weak_ptr<IDownloadManager> download_manager, std::weak_ptr<IDataSourceManager> data_source_manager,
    std::weak_ptr<IDataSourcePool> data_source_pool, std::weak_ptr<IMessageQueue> message_queue,
    std::shared_ptr<AgentSettingsManager> settings);

std::shared_ptr<IAutomationManager> MakeBatchSubsystem(std::weak_ptr<IBatchInstancePool> pool,
                                                       std::shared_ptr<AgentSettingsManager> settings);

}  // namespace qxagent
