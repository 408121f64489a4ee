#include "messages/handlers/uninstall_handler.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "foundation/log/logger.h"

namespace qxagent {

void UninstallFunctions::DefaultRaiseStopSignal() {
  // To the process, not the thread: the stop-signal waiter's thread takes it.
  kill(getpid(), SIGINT);
}

UNINSTALL_handler::UNINSTALL_handler(std::weak_ptr<IMessageProcessor> processor, bool service_mode,
                                     AgentSettingsManager::Ptr settings, process_tools::StopPendingFunc stop,
                                     UninstallFunctions functions)
    : message_types_{"UNINSTALL"},
      processor_(std::move(processor)),
      service_mode_(service_mode),
      settings_(std::move(settings)),
      stop_(std::move(stop)),
      functions_(std::move(functions)) {
  QXLOG(qxlogger::TL::Info, "UNINSTALL_handler created");
  // The agent that starts after a removal that failed (or never stopped it) is the one left to say so.
  ReportRemoval();
}

void UNINSTALL_handler::ReportRemoval() const {
  if (service_mode_ && functions_.reportRemoval) {
    functions_.reportRemoval(settings_);
  }
}

UNINSTALL_handler::~UNINSTALL_handler() {
  QXLOG(qxlogger::TL::Info, "UNINSTALL_handler destroyed");
}

bool UNINSTALL_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "UNINSTALL_handler::Process.");
  return gate_.DropOrHandle(message, [this](const Json& fresh) { return ProcessMessage(fresh); });
}

std::vector<std::string> UNINSTALL_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "UNINSTALL_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> UNINSTALL_handler::GetEventNames() {
  return gate_.GetEventNames();
}

void UNINSTALL_handler::OnSetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "UNINSTALL_handler::OnSetEvent. name: {}", name);
  gate_.OnSetEvent(name);
  // A removal that failed leaves the agent running: its next connection change reports it.
  ReportRemoval();
}

void UNINSTALL_handler::OnResetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "UNINSTALL_handler::OnResetEvent. name: {}", name);
  gate_.OnResetEvent(name);
  ReportRemoval();
}

bool UNINSTALL_handler::ProcessMessage(const Json& message) {
  QXLOG(qxlogger::TL::Info, "Process message type: {}, agent_id: {}", message["message_type"].string_value(),
        message["agent_id"].string_value());
  if (!service_mode_) {
    // UNINSTALL_ACK tells the server the agent is gone; a console removes nothing.
    QXLOG(qxlogger::TL::Warning,
          "Uninstall request received in console mode - nothing is removed and no ACK is sent; exiting.");
    functions_.raiseStopSignal();
    return false;
  }
  // The server hears of the removal before it starts: afterwards there may be no agent left to tell it.
  // So this reply, alone of the handlers', waits for a write under way: the agent is going, and there is
  // nothing left for its reader to serve.
  const Json ack = functions_.makeAck(settings_->GetAgentIdHolder()->GetId());
  if (auto processor = processor_.lock()) {
    if (!processor->SendAndWait(ack)) {
      QXLOG(qxlogger::TL::Warning, "Uninstall ACK failed to be sent");
    }
  }
  QXLOG(qxlogger::TL::Warning, "Uninstall requested");
  if (!functions_.runUninstall(settings_, stop_)) {
    QXLOG(qxlogger::TL::Error, "Run uninstall failed");
  }
  // Every UNINSTALL handled ends the connection.
  return false;
}

}  // namespace qxagent
