/*
 * Asks the server for advanced settings and stores the answer, sending through a message processor
 * that may already be gone. A handshake reset and a change notice both end in the same request,
 * but only the notice passes a failed request back to its caller. A handled message ends by
 * resetting the event that other handlers wait for.
 */
#include "messages/handlers/advanced_settings_handler.h"

#include <utility>

#include "foundation/log/logger.h"
#include "messages/handlers/data_set_request.h"

namespace qxagent {

ADVANCED_SETTINGS_handler::ADVANCED_SETTINGS_handler(std::weak_ptr<IMessageProcessor> processor,
                                                     AgentSettingsManager::Ptr settings)
    : processor_(std::move(processor)), settings_(std::move(settings)) {
  QXLOG(qxlogger::TL::Info, "ADVANCED_SETTINGS_handler created");
}

ADVANCED_SETTINGS_handler::~ADVANCED_SETTINGS_handler() {
  QXLOG(qxlogger::TL::Info, "ADVANCED_SETTINGS_handler destroyed");
}

bool ADVANCED_SETTINGS_handler::OnEventReset(const std::string& name) {
  if (name == kWaitHandshake) {
    // A request that is not written is logged; the next connection asks again.
    RequestAdvancedSettings();
  }
  return true;
}

bool ADVANCED_SETTINGS_handler::ProcessMessage(const Json& message) {
  const bool handled = HandleMessage(message);
  if (handled) {
    // The reset comes after HandleMessage, so whoever reacts to it runs once Update has seen the
    // answer. A change notice resets the event as soon as its request is sent, before the answer
    // arrives; the answer then resets it again.
    if (auto processor = processor_.lock()) {
      processor->ResetEvent(kWaitForAdvancedSettings);
    }
  }
  return handled;
}

bool ADVANCED_SETTINGS_handler::HandleMessage(const Json& message) {
  const std::string& type = message["message_type"].string_value();
  QXLOG(qxlogger::TL::Info, "Process message type: {}", type);
  if (type == "ADVANCED_SETTINGS_CHANGED") {
    return RequestAdvancedSettings();
  }
  if (type == "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT") {
    // Whether the settings were kept or not, the agent now has the server's answer.
    settings_->GetAdvancedSettings()->Update(message);
    return true;
  }
  QXLOG(qxlogger::TL::Info, "Unknown message type");
  // Returning true makes ProcessMessage reset the event for an unknown type too.
  return true;
}

bool ADVANCED_SETTINGS_handler::RequestAdvancedSettings() {
  // The locked pointer keeps the processor alive until the send returns.
  auto processor = processor_.lock();
  if (!processor) {
    return false;
  }
  if (!processor->Send_Message(MakeDataSetRequest("DOWNLOAD_ADVANCED_SETTINGS",
                                                  settings_->GetAgentIdHolder()->GetId(),
                                                  settings_->GetAdvancedSettings()->GetETag()))) {
    QXLOG(qxlogger::TL::Info, "Send message failed");
    return false;
  }
  return true;
}

}  // namespace qxagent
