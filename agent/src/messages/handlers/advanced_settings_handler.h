// ADVANCED_SETTINGS_handler: keeps the server-pushed advanced settings current and opens the start-up
// chain of every connection. The reset of "WaitHandshake" (the server's "ok") makes it request
// DOWNLOAD_ADVANCED_SETTINGS with the eTag held; ADVANCED_SETTINGS_CHANGED makes it request them again.
// The answer (DOWNLOAD_ADVANCED_SETTINGS_OUTPUT) goes whole to AdvancedSettings::Update, which decides by
// its own rules whether to keep it. Every message handled with success resets "WaitForAdvancedSettings",
// upon which the schedules and rules handlers request their data.
//
// Events: messages that arrive while "WaitHandshake" is set are dropped (never replayed); the other two
// events do not hold this handler back.
//
// Threads:   ProcessMessage runs on the reader thread; OnEventReset (and with it the request) under the
//            processor lock on the thread that changes the event.
// Ownership: made by the agent core; holds the processor weakly (while it is gone, nothing is requested
//            and the event is not reset); shares the settings manager.
// Errors:    ProcessMessage returns false, to have the connection made again, when the request of an
//            ADVANCED_SETTINGS_CHANGED is not written; "WaitForAdvancedSettings" then stays as it was.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/message_processor.h"

namespace qxagent {

class ADVANCED_SETTINGS_handler final : public IGatedMessageHandler {
 public:
  ADVANCED_SETTINGS_handler(std::weak_ptr<IMessageProcessor> processor, AgentSettingsManager::Ptr settings);
  ~ADVANCED_SETTINGS_handler() override;

  // Handles the message and, when that worked, resets "WaitForAdvancedSettings".
  bool ProcessMessage(const Json& message) override;
  // The reset of "WaitHandshake" requests the advanced settings.
  bool OnEventReset(const std::string& name) override;

 private:
  // The handling itself: true when the message was used.
  bool HandleMessage(const Json& message);
  // True when the request was written.
  bool RequestAdvancedSettings();

  // Constant after construction.
  const std::weak_ptr<IMessageProcessor> processor_;
  const AgentSettingsManager::Ptr settings_;
};

}  // namespace qxagent
