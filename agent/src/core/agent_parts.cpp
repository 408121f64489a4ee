/*
 * Builds the server connection, the data sources and the self-updater out of the agent's settings.
 * The functions have the signatures of the AgentParts fields, so they can be stored there as they
 * are. The queue that comes out of the transport is what the data sources later take, weakly.
 * Values that can change after construction, such as the certificate validity, are handed on as
 * callables and read when needed.
 */
#include "core/agent_parts.h"

#include <system_error>
#include <utility>

#include "core/transport.h"
#include "datasources/data_source_engine.h"
#include "datasources/query_ordering.h"
#include "foundation/files/file_io.h"
#include "foundation/log/logger.h"
#include "foundation/storage/file_storage.h"
#include "toolkits/autoupdate/agent_version.h"
#include "toolkits/autoupdate/installer_helper.h"
#include "toolkits/autoupdate/update_state.h"

namespace qxagent {

HandshakeSources MakeAgentHandshakeSources(const AgentSettingsManager::Ptr& settings) {
  HandshakeSources sources;
  // Keeps what GetConfigMgr returned, not the settings, and works the version out anew on each
  // call.
  sources.version = [config = settings->GetConfigMgr()] { return GetAgentVersion(config); };
  sources.install_type = [] { return MakeInstallerHelper()->GetInstallType(); };
  return sources;
}

TransportParts MakeAgentTransport(const AgentSettingsManager::Ptr& settings,
                                  std::shared_ptr<HeartbeatEngine> heartbeat_engine,
                                  std::shared_ptr<busy_mode::IMutableBusyState> busy_state) {
  auto transport = std::make_shared<Transport>(settings, std::move(heartbeat_engine), std::move(busy_state),
                                               MakeAgentHandshakeSources(settings));
  TransportParts parts;
  parts.processor = transport->GetMessageProcessor();
  parts.queue = transport->GetMessageQueue();
  // Held weakly, since a strong pointer would let whoever keeps this callable keep the transport
  // alive. Once the transport is gone the answer is nullopt, the same as between connections.
  parts.server_certificate_validity = [weak = std::weak_ptr<Transport>(transport)] {
    const std::shared_ptr<Transport> locked = weak.lock();
    return locked ? locked->GetPeerCertificateValidity() : std::nullopt;
  };
  // Moved last: the getters and the weak pointer above still need `transport` to be set.
  parts.transport = std::move(transport);
  return parts;
}

DataSourceParts MakeAgentDataSources(const AgentSettingsManager::Ptr& settings,
                                     std::weak_ptr<IMessageQueue> message_queue) {
  // The engine maker and both comparisons below come from this one ordering, so the pool and the
  // manager rank queries by the same rule.
  const auto ordering =
      MakeMutableDataSourceOrdering(MakeDataSourceQueryLess(QueryKindLess, DefaultDataSourceQueryLess));
  const std::filesystem::path states_folder = settings->GetAppFolders()->GetStatesPath();
  // A states entry the agent cannot write into leaves it running without stored states, answering the
  // server: a refused link is named once, any other fault here.
  if (const std::error_code error = CreateFoldersForWriting(states_folder);
      error && error != std::errc::operation_not_permitted) {
    QXLOG(qxlogger::TL::Error, "Cannot make the states folder {}: {}", states_folder.string(),
          error.message());
  }
  DataSourceParts parts;
  // Made before the manager, which takes it; returned beside the manager too, so other parts can
  // reach the very pool the manager uses.
  parts.pool = MakeDataSourcePool(MakeDataSourceEngineMaker(ordering), MakeCurrentOrderingLess(ordering));
  parts.manager =
      MakeDataSourceManager(MakeRuleStateStorageMaker(states_folder), parts.pool,
                            MakeCurrentOrderingLess(ordering), std::move(message_queue), settings,
                            [config = settings->GetConfigMgr()] { return GetAgentVersion(config); });
  return parts;
}

std::shared_ptr<auto_update::IAutoUpdater> MakeAgentAutoUpdater(const AgentSettingsManager::Ptr& settings,
                                                                bool console_mode) {
  // The update state is kept in a file, so it can outlast the process that an upgrade replaces.
  return auto_update::MakeAutoUpdater(MakeFileStorage(GetUpdateStateFilePath(settings->GetAppFolders())),
                                      console_mode, MakeInstallerHelper(), settings);
}

}  // namespace qxagent
