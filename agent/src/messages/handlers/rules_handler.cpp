#include "messages/handlers/rules_handler.h"

#include <utility>

#include "foundation/log/logger.h"
#include "messages/handlers/data_set_request.h"

namespace qxagent {

RULES_handler::RULES_handler(std::weak_ptr<IMessageProcessor> processor,
                             std::weak_ptr<IRuleManager> rule_manager, AgentSettingsManager::Ptr settings)
    : processor_(std::move(processor)),
      rule_manager_(std::move(rule_manager)),
      settings_(std::move(settings)),
      message_types_{"RULES_CHANGED", "DOWNLOAD_RULES_OUTPUT"} {
  QXLOG(qxlogger::TL::Info, "RULES_handler created");
}

RULES_handler::~RULES_handler() {
  QXLOG(qxlogger::TL::Info, "RULES_handler destroyed");
}

bool RULES_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "RULES_handler::Process");
  gate_.DeferOrHandle(message, [this](const Json& held) { return ProcessMessage(held); });
  return true;
}

std::vector<std::string> RULES_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "RULES_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> RULES_handler::GetEventNames() {
  return gate_.GetEventNames();
}

void RULES_handler::OnSetEvent(const std::string& name) {
  gate_.OnSetEvent(name);
}

void RULES_handler::OnResetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "RULES_handler::OnResetEvent. name: {}", name);
  if (name == kWaitForAdvancedSettings) {
    // Fresh advanced settings call for fresh rules; what is held waits for a later reset.
    gate_.OnResetEvent(name);
    RequestRules();
    return;
  }
  gate_.ResetAndReplay(name, [this](const Json& held) { return ProcessMessage(held); });
}

bool RULES_handler::ProcessMessage(const Json& message) {
  const std::string& type = message["message_type"].string_value();
  if (type == "RULES_CHANGED") {
    QXLOG(qxlogger::TL::Info, "Message RULES_CHANGED received");
    RequestRules();
  } else if (type == "DOWNLOAD_RULES_OUTPUT") {
    QXLOG(qxlogger::TL::Info, "Message DOWNLOAD_RULES_OUTPUT received");
    if (auto manager = rule_manager_.lock()) {
      // Started also when the rules were not taken: the stored ones may still await their first run.
      manager->OnRules(message);
      manager->Start();
    }
  }
  return true;
}

void RULES_handler::RequestRules() {
  auto processor = processor_.lock();
  if (!processor) {
    return;
  }
  std::string e_tag;
  if (auto manager = rule_manager_.lock()) {
    e_tag = manager->GetRules()["eTag"].string_value();
  }
  if (!processor->Send_Message(
          MakeDataSetRequest("DOWNLOAD_RULES", settings_->GetAgentIdHolder()->GetId(), e_tag))) {
    QXLOG(qxlogger::TL::Info, "Send message failed");
  }
}

}  // namespace qxagent
