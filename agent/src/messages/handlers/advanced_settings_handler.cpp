#include "messages/handlers/advanced_settings_handler.h"

#include <utility>

#include "foundation/log/logger.h"
#include "messages/handlers/data_set_request.h"

namespace qxagent {

ADVANCED_SETTINGS_handler::ADVANCED_SETTINGS_handler(std::weak_ptr<IMessageProcessor> processor,
                                                     AgentSettingsManager::Ptr settings)
    : processor_(std::move(processor)),
      settings_(std::move(settings)),
      message_types_{"ADVANCED_SETTINGS_CHANGED", "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT"} {
  QXLOG(qxlogger::TL::Info, "ADVANCED_SETTINGS_handler created");
}

ADVANCED_SETTINGS_handler::~ADVANCED_SETTINGS_handler() {
  QXLOG(qxlogger::TL::Info, "ADVANCED_SETTINGS_handler destroyed");
}

bool ADVANCED_SETTINGS_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "ADVANCED_SETTINGS_handler::Process.");
  return gate_.DropOrHandle(message, [this](const Json& fresh) { return HandleAndReset(fresh); });
}

std::vector<std::string> ADVANCED_SETTINGS_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "ADVANCED_SETTINGS_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> ADVANCED_SETTINGS_handler::GetEventNames() {
  return gate_.GetEventNames();
}

void ADVANCED_SETTINGS_handler::OnSetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "ADVANCED_SETTINGS_handler::OnSetEvent. name: {}", name);
  gate_.OnSetEvent(name);
}

void ADVANCED_SETTINGS_handler::OnResetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "ADVANCED_SETTINGS_handler::OnResetEvent. name: {}", name);
  gate_.OnResetEvent(name);
  if (name == kWaitHandshake) {
    // A request that is not written is logged; the next connection asks again.
    RequestAdvancedSettings();
  }
}

bool ADVANCED_SETTINGS_handler::HandleAndReset(const Json& message) {
  const bool handled = ProcessMessage(message);
  if (handled) {
    if (auto processor = processor_.lock()) {
      processor->ResetEvent(kWaitForAdvancedSettings);
    }
  }
  return handled;
}

bool ADVANCED_SETTINGS_handler::ProcessMessage(const Json& message) {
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
  return true;
}

bool ADVANCED_SETTINGS_handler::RequestAdvancedSettings() {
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
