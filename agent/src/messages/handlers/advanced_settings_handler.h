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
// Threads:   Process runs on the reader thread; OnSetEvent/OnResetEvent (and with them the request) under
//            the processor lock on the thread that changes the event.
// Ownership: made by the agent core; holds the processor weakly (while it is gone, nothing is requested
//            and the event is not reset); shares the settings manager.
// Errors:    Process returns false, to have the connection made again, when the request of an
//            ADVANCED_SETTINGS_CHANGED is not written; "WaitForAdvancedSettings" then stays as it was.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/handlers/default_notification_handler.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"

namespace qxagent {

class ADVANCED_SETTINGS_handler final : public IMessageHandler {
 public:
  ADVANCED_SETTINGS_handler(std::weak_ptr<IMessageProcessor> processor, AgentSettingsManager::Ptr settings);
  ~ADVANCED_SETTINGS_handler() override;

  bool Process(const Json& message) override;
  std::vector<std::string> GetMessageTypes() override;
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

 private:
  // Handles the message and, when that worked, resets "WaitForAdvancedSettings".
  bool HandleAndReset(const Json& message);
  bool ProcessMessage(const Json& message);
  // True when the request was written.
  bool RequestAdvancedSettings();

  // The event gate guards its own state; built first, so that its creation line comes first.
  Default_notification_handler gate_;
  // Constant after construction.
  const std::weak_ptr<IMessageProcessor> processor_;
  const AgentSettingsManager::Ptr settings_;
  const std::vector<std::string> message_types_;
};

}  // namespace qxagent
