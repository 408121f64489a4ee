// RULES_handler: keeps the agent's alert rules current. RULES_CHANGED makes it request DOWNLOAD_RULES
// with the eTag of the stored rules ("rules.json"); the answer (DOWNLOAD_RULES_OUTPUT) goes whole to the
// rule manager, which is then started whether or not it kept the message.
//
// Events: while any of the three is set, messages are held by the event gate (at most 100). The reset of
// "WaitForAdvancedSettings" sends the request instead of replaying, right after the schedules handler's
// request; what is held then waits for a later reset that leaves no event set (or for the next message,
// which the gate lets the held ones precede).
//
// Threads:   ProcessMessage runs on the reader thread, or in a replay under the processor lock on the
//            thread that changes the event; OnEventReset (and with it the request) under that lock.
// Ownership: made by the agent core; holds the processor and the rule manager weakly (while the rule
//            manager is gone, DOWNLOAD_RULES_OUTPUT does nothing and requests carry an empty eTag; while
//            the processor is gone, nothing is requested).
// Errors:    ProcessMessage always returns true. A request that is not written is logged ("Send message
//            failed") and not repeated. Errors of the rule manager pass to the caller for a message
//            handled at once; during a replay they are logged and the replay goes on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datasources/rule_manager.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/message_processor.h"

namespace qxagent {

class RULES_handler final : public IGatedMessageHandler {
 public:
  RULES_handler(std::weak_ptr<IMessageProcessor> processor, std::weak_ptr<IRuleManager> rule_manager,
                AgentSettingsManager::Ptr settings);
  ~RULES_handler() override;

  bool ProcessMessage(const Json& message) override;
  // The reset of "WaitForAdvancedSettings" sends the request and replays nothing (false).
  bool OnEventReset(const std::string& name) override;

 private:
  void RequestRules();

  // Constant after construction.
  const std::weak_ptr<IMessageProcessor> processor_;
  const std::weak_ptr<IRuleManager> rule_manager_;
  const AgentSettingsManager::Ptr settings_;
};

}  // namespace qxagent
