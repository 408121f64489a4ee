// UNINSTALL_handler: the handler of the server's UNINSTALL. As a service it first acknowledges with
// UNINSTALL_ACK and then starts the removal of the agent's package (which runs detached and outlives the
// agent); the removal's outcome is reported by the agent that is left or starts next: the handler asks
// for that report when it is made and whenever the connection's "WaitHandshake" gate changes. A console
// removes nothing, so it sends nothing that says so: it raises SIGINT, which the console's stop-signal
// waiter turns into an ordered stop. The message's "agent_id" is only logged, never compared with the
// agent's. Every UNINSTALL handled ends the connection (Process returns false).
//
// Events: messages that arrive while "WaitHandshake" is set are dropped (never replayed): no
// acknowledgement, no removal, and the connection stays.
//
// Threads:   ProcessMessage runs on the reader thread, and so do the acknowledgement and the start of the
//            removal. OnEventSet/OnEventReset run under the processor lock.
// Ownership: made by the agent core; holds the processor weakly (while it is gone, nothing is sent and
//            nothing is logged about it; the removal or the signal still follows).
// Errors:    an acknowledgement that is not written is logged ("Uninstall ACK failed to be sent") and the
//            removal still runs; a removal that does not start is logged ("Run uninstall failed"). Errors
//            raised by the functions given pass to the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/message_processor.h"
#include "processes/launch_result.h"

namespace qxagent {

// What the removal needs from the package side, passed in by the agent core (tests pass stand-ins).
struct UninstallFunctions {
  // Builds UNINSTALL_ACK for the agent id (MakeUninstallAck). Must be set.
  std::function<Json(const std::string& agent_id)> make_ack;
  // Starts the removal of the agent's package and returns at once; true when it started
  // (UninstallAgent::RunUninstall). Must be set for service mode.
  std::function<bool(const AgentSettingsManager::Ptr& settings, process_tools::StopPendingFunc stop)>
      run_uninstall;
  // Stops a console agent: SIGINT to the agent's own process, as Ctrl+C would.
  std::function<void()> raise_stop_signal = DefaultRaiseStopSignal;
  // Logs the outcome of a removal started earlier, once it has one (UninstallAgent::ReportServerRemoval);
  // may be empty.
  std::function<void(const AgentSettingsManager::Ptr& settings)> report_removal;

  static void DefaultRaiseStopSignal();
};

class UNINSTALL_handler final : public IGatedMessageHandler {
 public:
  UNINSTALL_handler(std::weak_ptr<IMessageProcessor> processor, bool service_mode,
                    AgentSettingsManager::Ptr settings, process_tools::StopPendingFunc stop,
                    UninstallFunctions functions);
  ~UNINSTALL_handler() override;

  bool ProcessMessage(const Json& message) override;
  // Each change of an event asks for the report of a removal that failed.
  void OnEventSet(const std::string& name) override;
  bool OnEventReset(const std::string& name) override;

 private:
  void ReportRemoval() const;

  // Constant after construction.
  const std::weak_ptr<IMessageProcessor> processor_;
  const bool service_mode_;
  const AgentSettingsManager::Ptr settings_;
  const process_tools::StopPendingFunc stop_;
  const UninstallFunctions functions_;
};

}  // namespace qxagent
