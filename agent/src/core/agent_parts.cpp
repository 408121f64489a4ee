#include "core/agent_parts.h"

#include <utility>

#include "core/transport.h"
#include "datasources/data_source_engine.h"
#include "datasources/query_ordering.h"
#include "foundation/storage/file_storage.h"
#include "toolkits/autoupdate/agent_version.h"
#include "toolkits/autoupdate/installer_helper.h"
#include "toolkits/autoupdate/update_state.h"

namespace qxagent {

HandshakeSources MakeAgentHandshakeSources(const AgentSettingsManager::Ptr& settings) {
  HandshakeSources sources;
  sources.version = [config = settings->GetConfigMgr()] { return GetAgentVersion(config); };
  sources.installType = [] { return MakeInstallerHelper()->GetInstallType(); };
  return sources;
}

TransportParts MakeAgentTransport(const AgentSettingsManager::Ptr& settings,
                                  std::shared_ptr<HeartbeatEngine> heartbeatEngine,
                                  std::shared_ptr<busy_mode::IMutableBusyState> busyState) {
  auto transport = std::make_shared<Transport>(settings, std::move(heartbeatEngine), std::move(busyState),
                                               MakeAgentHandshakeSources(settings));
  TransportParts parts;
  parts.processor = transport->GetMessageProcessor();
  parts.queue = transport->GetMessageQueue();
  parts.transport = std::move(transport);
  return parts;
}

DataSourceParts MakeAgentDataSources(const AgentSettingsManager::Ptr& settings,
                                     std::weak_ptr<IMessageQueue> messageQueue) {
  const auto ordering =
      MakeMutableDataSourceOrdering(MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess));
  const std::filesystem::path states_folder = settings->GetAppFolders()->GetStatesPath();
  std::filesystem::create_directories(states_folder);
  DataSourceParts parts;
  parts.pool = MakeDataSourcePool(MakeDataSourceEngineMaker(ordering), MakeCurrentOrderingLess(ordering));
  parts.manager =
      MakeDataSourceManager(MakeRuleStateStorageMaker(states_folder), parts.pool,
                            MakeCurrentOrderingLess(ordering), std::move(messageQueue), settings,
                            [config = settings->GetConfigMgr()] { return GetAgentVersion(config); });
  return parts;
}

std::shared_ptr<auto_update::IAutoUpdater> MakeAgentAutoUpdater(const AgentSettingsManager::Ptr& settings,
                                                                bool consoleMode) {
  return auto_update::MakeAutoUpdater(MakeFileStorage(GetUpdateStateFilePath(settings->GetAppFolders())),
                                      consoleMode, MakeInstallerHelper(), settings);
}

}  // namespace qxagent
