// The roster of the server's message handlers: one row per handler, in the order the agent core
// registers them, with the "message_type" values it takes, its event gate and how it is made. The agent
// core, the handler tests and the server-line fuzzer all make their handlers from it, each with its own
// collaborators (HandlerParts), so that a new message type is one row (or one type in a row) and its
// handler. A message type's handler is the first row that names it.
//
// Threads:   the roster is constant; making a handler runs its constructor on the caller's thread.
// Ownership: a handler made holds its collaborators as its class says (most weakly); the caller keeps
//            the handler (the core, and the processor it is registered with).
// Errors:    MakeGatedHandler raises std::invalid_argument for a name that is not a gated row. Makers pass
//            on what a handler's constructor raises.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch/automation_manager.h"
#include "datasources/data_source_manager.h"
#include "datasources/rule_manager.h"
#include "downloads/download_manager.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/handlers/download_update_handler.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/handlers/handshake_handler.h"
#include "messages/handlers/uninstall_handler.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"
#include "messages/message_queue.h"
#include "processes/launch_result.h"
#include "processes/zip_archive.h"
#include "toolkits/autoupdate/auto_updater.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"

namespace qxagent {

// What the handlers are made from. Each maker takes only the fields its handler uses.
struct HandlerParts {
  std::weak_ptr<IMessageProcessor> processor;
  AgentSettingsManager::Ptr settings;
  // Reads the agent's stop flag (the dump and removal handlers).
  process_tools::StopPendingFunc stop;
  bool service_mode = true;
  std::weak_ptr<auto_update::IAutoUpdater> auto_updater;
  std::weak_ptr<HeartbeatEngine> heartbeat_engine;
  std::shared_ptr<busy_mode::IBusyStateSetter> busy_state;
  HandshakeHandlerOptions handshake;
  ZipProgram zip;
  UninstallFunctions uninstall;
  std::weak_ptr<IMessageQueue> message_queue;
  std::weak_ptr<IDataSourceManager> data_source_manager;
  std::weak_ptr<IDownloadManager> download_manager;
  std::weak_ptr<IAutomationManager> automation_manager;
  std::weak_ptr<IRuleManager> rule_manager;
  // Puts the package of a DOWNLOAD_AGENT_UPDATE_OUTPUT on disk (the core passes DownloadBinary).
  DOWNLOAD_UPDATE_handler::BinaryWriter update_writer;
};

struct HandlerRow {
  // The handler's class name, which begins its log lines.
  std::string name;
  std::vector<std::string> message_types;
  EventGate gate = EventGate::kNone;
  // Makes the handler, with its gate around it when it has one.
  std::function<std::shared_ptr<IMessageHandler>(const HandlerParts& parts)> make;
};

// The eleven handlers, in the order of registration.
const std::vector<HandlerRow>& HandlerRoster();

// The gated handler of the row named `name`, around the handler that `make` makes (for a test that
// makes one handler with collaborators of its own).
std::shared_ptr<IMessageHandler> MakeGatedHandler(
    const std::string& name, const std::function<std::unique_ptr<IGatedMessageHandler>()>& make);

}  // namespace qxagent
