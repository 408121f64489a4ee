// AgentParts: the factories from which AgentCore builds the long-lived parts of the agent, so that the core
// can be run over recording stand-ins. RealAgentParts() gives the agent's own parts; it lives in a source
// file of its own (real_agent_parts.cpp) because it reaches every subsystem, and a program that passes
// other factories must not need them all to link.
//
// Threads:   the factories run on the thread that constructs the core, in the order of the fields below.
// Ownership: each factory returns a part that the core owns (shared); collaborators come in weakly where
//            the part must not keep them alive.
// Errors:    a factory may raise; the core's constructor passes the error on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "batch/automation_manager.h"
#include "batch/batch_instance_pool.h"
#include "datasources/data_source_manager.h"
#include "datasources/data_source_pool.h"
#include "datasources/rule_manager.h"
#include "downloads/download_manager.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/system/subsystem.h"
#include "messages/handshake_message.h"
#include "messages/message_processor.h"
#include "messages/message_queue.h"
#include "toolkits/autoupdate/auto_updater.h"
#include "transport/busy_mode.h"
#include "transport/certificate_validity.h"
#include "transport/heartbeat_engine.h"

namespace qxagent {

// The server connection as the core sees it. `transport` owns the processor and the queue: the core keeps
// only `transport` and reaches the other two weakly.
struct TransportParts {
  std::shared_ptr<ISubsystem> transport;
  std::shared_ptr<IMessageProcessor> processor;
  std::shared_ptr<IMessageQueue> queue;
  // The validity of the server certificate of the current connection (none between connections); may be
  // empty, and then only the build time bounds the server's time.
  std::function<std::optional<CertificateValidity>()> server_certificate_validity;
};

// The data-source query pool and the manager that holds it.
struct DataSourceParts {
  std::shared_ptr<IDataSourcePool> pool;
  std::shared_ptr<IDataSourceManager> manager;
};

struct AgentParts {
  std::function<TransportParts(const AgentSettingsManager::Ptr& settings,
                               std::shared_ptr<HeartbeatEngine> heartbeat_engine,
                               std::shared_ptr<busy_mode::IMutableBusyState> busy_state)>
      make_transport;
  std::function<DataSourceParts(const AgentSettingsManager::Ptr& settings,
                                std::weak_ptr<IMessageQueue> message_queue)>
      make_data_sources;
  std::function<std::shared_ptr<IRuleManager>(std::shared_ptr<IDataSourceManager> data_source_manager,
                                              const std::filesystem::path& states_folder)>
      make_rule_manager;
  std::function<std::shared_ptr<IDownloadManager>(std::weak_ptr<IMessageProcessor> processor,
                                                  AgentSettingsManager::Ptr settings)>
      make_download_manager;
  std::function<std::shared_ptr<IBatchInstancePool>(
      std::weak_ptr<IDownloadManager> download_manager, std::weak_ptr<IDataSourceManager> data_source_manager,
      std::weak_ptr<IDataSourcePool> data_source_pool, std::weak_ptr<IMessageQueue> message_queue,
      std::shared_ptr<AgentSettingsManager> settings)>
      make_batch_instance_pool;
  std::function<std::shared_ptr<IAutomationManager>(std::weak_ptr<IBatchInstancePool> pool,
                                                    std::shared_ptr<AgentSettingsManager> settings)>
      make_automation_manager;
  // `console_mode` is true for `console`, where the agent never upgrades itself.
  std::function<std::shared_ptr<auto_update::IAutoUpdater>(const AgentSettingsManager::Ptr& settings,
                                                           bool console_mode)>
      make_auto_updater;
};

// The agent's own parts (real_agent_parts.cpp).
AgentParts RealAgentParts();

// The real factories that need no more than the connection, the data sources and the self-updater.

// The HANDSHAKE's sources: the agent version of the settings' configuration and the installation type of
// this computer, the machine probes as they are.
HandshakeSources MakeAgentHandshakeSources(const AgentSettingsManager::Ptr& settings);

// Transport with its TCP_transport, MessageProcessor and persistent message queue, on the real endpoint.
TransportParts MakeAgentTransport(const AgentSettingsManager::Ptr& settings,
                                  std::shared_ptr<HeartbeatEngine> heartbeat_engine,
                                  std::shared_ptr<busy_mode::IMutableBusyState> busy_state);

// The query ordering (kind first, then the default order), the rule-state storages on the states folder
// (which is made here: the storage maker does not make it), the engine maker, the pool and the manager,
// the pool and the manager each with their own comparison on the current ordering.
DataSourceParts MakeAgentDataSources(const AgentSettingsManager::Ptr& settings,
                                     std::weak_ptr<IMessageQueue> message_queue);

// The self-updater over "quorvex_agent.update_state" and this platform's installer helper.
std::shared_ptr<auto_update::IAutoUpdater> MakeAgentAutoUpdater(const AgentSettingsManager::Ptr& settings,
                                                                bool console_mode);

}  // namespace qxagent
