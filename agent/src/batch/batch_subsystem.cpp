/*
 * Wires the automation parts together by constructor injection and keeps no state of its own. The
 * pool is built first, because the scheduler made in the second function takes it as a weak
 * pointer and hands due runs to it. Both functions put their storages under the states folder that
 * the settings manager names, so the queue, the ends and the schedule states lie side by side.
 */
#include "batch/batch_subsystem.h"

#include <utility>

#include "batch/batch_instance_maker.h"
#include "batch/batch_scheduler.h"
#include "batch/schedule_state_storage.h"
#include "batch/time_zone_converter.h"
#include "datasources/data_source_manager.h"
#include "foundation/files/app_folders.h"

namespace qxagent {

namespace {

// Every alert rule runs once at once after a finished run; while the agent shuts down the manager may be
// gone already, and then nothing happens.
void ForceRunDataSourceRules(const std::weak_ptr<IDataSourceManager>& data_source_manager) {
  // The locked pointer keeps the manager alive until ForceRun returns, even if its owner lets go
  // meanwhile.
  if (auto manager = data_source_manager.lock()) {
    manager->ForceRun();
  }
}

}  // namespace

std::shared_ptr<IBatchInstancePool> MakeBatchInstancePoolSubsystem(
    std::weak_ptr<IDownloadManager> download_manager, std::weak_ptr<IDataSourceManager> data_source_manager,
    std::weak_ptr<IDataSourcePool> data_source_pool, std::weak_ptr<IMessageQueue> message_queue,
    std::shared_ptr<AgentSettingsManager> settings) {
  const auto states = settings->GetAppFolders()->GetStatesPath();
  auto storage = MakeInstancePoolStorage(states);
  // data_source_manager and message_queue are copied here because later statements still use them;
  // moving them now would leave those statements empty weak pointers.
  auto instance_maker = MakeBatchInstanceMaker(std::move(download_manager), data_source_manager,
                                               std::move(data_source_pool), message_queue, settings);
  auto maintainer_maker = MakeBatchInstanceMaintainerMaker(std::move(message_queue), settings);
  // The last use of data_source_manager, so it may be moved. The callback captures it weakly, and
  // the pool that stores the callback does not prolong the manager's life.
  auto on_completed = [manager = std::move(data_source_manager)] { ForceRunDataSourceRules(manager); };
  return MakeBatchInstancePool(std::move(storage), std::move(instance_maker), std::move(maintainer_maker),
                               std::move(on_completed), std::chrono::system_clock::now, kDefaultErrorBackoff,
                               kMaxHeadFailureBackoff, states / "instance",
                               MakeInstancePoolEndsStorage(states));
}

std::shared_ptr<IAutomationManager> MakeBatchSubsystem(std::weak_ptr<IBatchInstancePool> pool,
                                                       std::shared_ptr<AgentSettingsManager> settings) {
  const auto states = settings->GetAppFolders()->GetStatesPath();
  auto storage = MakeAutomationStorage(states);
  auto schedule_state = MakeScheduleStateStorage(states);
  BatchTimezoneConverterFactory converters = [](const std::string& zone) {
    return MakeTimezoneConverter(zone);
  };
  // Clock and period are left at their defaults, the system clock and a pass every 1000 ms.
  auto scheduler = MakeBatchScheduler(std::move(schedule_state), std::move(converters),
                                      settings->GetFirstInstallHolder(), std::move(pool));
  // The manager receives the only reference this function holds to the scheduler, so documents
  // reach the scheduler through the manager's checks.
  return MakeAutomationManager(std::move(storage), std::move(scheduler));
}

}  // namespace qxagent
