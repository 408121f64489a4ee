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
    : processor_(std::move(processor)),
      service_mode_(service_mode),
      settings_(std::move(settings)),
      stop_(std::move(stop)),
      functions_(std::move(functions)) {
  QXLOG(qxlogger::TL::Info, "UNINSTALL_handler created");
  // The agent that starts after a removal that failed (or never stopped it) is the one left to say so.
  ReportRemoval();
}

void UNINSTALL_handler::ReportRemoval() const {
  if (service_mode_ && functions_.report_removal) {
    functions_.report_removal(settings_);
  }
}

UNINSTALL_handler::~UNINSTALL_handler() {
  QXLOG(qxlogger::TL::Info, "UNINSTALL_handler destroyed");
}

void UNINSTALL_handler::OnEventSet(const std::string& /*name*/) {
  // A removal that failed leaves the agent running: its next connection change reports it.
  ReportRemoval();
}

bool UNINSTALL_handler::OnEventReset(const std::string& /*name*/) {
  ReportRemoval();
  return true;
}

bool UNINSTALL_handler::ProcessMessage(const Json& message) {
  QXLOG(qxlogger::TL::Info, "Process message type: {}, agent_id: {}", message["message_type"].string_value(),
        message["agent_id"].string_value());
  if (!service_mode_) {
    // UNINSTALL_ACK tells the server the agent is gone; a console removes nothing.
    QXLOG(qxlogger::TL::Warning,
          "Uninstall request received in console mode - nothing is removed and no ACK is sent; exiting.");
    functions_.raise_stop_signal();
    return false;
  }
  // The server hears of the removal before it starts: afterwards there may be no agent left to tell it.
  // So this reply, alone of the handlers', waits for a write under way: the agent is going, and there is
  // nothing left for its reader to serve.
  const Json ack = functions_.make_ack(settings_->GetAgentIdHolder()->GetId());
  if (auto processor = processor_.lock()) {
    if (!processor->SendAndWait(ack)) {
      QXLOG(qxlogger::TL::Warning, "Uninstall ACK failed to be sent");
    }
  }
  QXLOG(qxlogger::TL::Warning, "Uninstall requested");
  if (!functions_.run_uninstall(settings_, stop_)) {
    QXLOG(qxlogger::TL::Error, "Run uninstall failed");
  }
  // Every UNINSTALL handled ends the connection.
  return false;
}

}  // namespace qxagent
