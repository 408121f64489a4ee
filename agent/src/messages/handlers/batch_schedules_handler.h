// BATCH_SCHEDULES_handler: keeps the agent's automations current. BATCH_SCHEDULES_CHANGED makes it
// request DOWNLOAD_BATCH_SCHEDULES with the eTag of the stored automations; the answer
// (DOWNLOAD_BATCH_SCHEDULES_OUTPUT) goes whole to the automation manager, which is then started;
// STOP_BATCH_INSTANCE goes whole to the automation manager, without a Start.
//
// Events: while any of the three is set, messages are held by the event gate (at most 100). The reset of
// "WaitForAdvancedSettings" sends the request instead of replaying, so the advanced settings come first
// on every connection; what is held then waits for a later reset that leaves no event set (or for the
// next message, which the gate lets the held ones precede).
//
// Threads:   ProcessMessage runs on the reader thread, or in a replay under the processor lock on the
//            thread that changes the event; OnEventReset (and with it the request) under that lock.
// Ownership: made by the agent core; holds the processor and the automation manager weakly (while the
//            manager is gone, its messages do nothing and requests carry an empty eTag; while the
//            processor is gone, nothing is requested).
// Errors:    ProcessMessage always returns true. A request that is not written is logged ("Send message
//            failed") and not repeated. Errors of the automation manager pass to the caller for a message
//            handled at once; during a replay they are logged and the replay goes on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "batch/automation_manager.h"
#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/message_processor.h"

namespace qxagent {

class BATCH_SCHEDULES_handler final : public IGatedMessageHandler {
 public:
  BATCH_SCHEDULES_handler(std::weak_ptr<IMessageProcessor> processor,
                          std::weak_ptr<IAutomationManager> automation_manager,
                          AgentSettingsManager::Ptr settings);
  ~BATCH_SCHEDULES_handler() override;

  bool ProcessMessage(const Json& message) override;
  // The reset of "WaitForAdvancedSettings" sends the request and replays nothing (false).
  bool OnEventReset(const std::string& name) override;

 private:
  void RequestSchedules();

  // Constant after construction.
  const std::weak_ptr<IMessageProcessor> processor_;
  const std::weak_ptr<IAutomationManager> automation_manager_;
  const AgentSettingsManager::Ptr settings_;
};

}  // namespace qxagent
