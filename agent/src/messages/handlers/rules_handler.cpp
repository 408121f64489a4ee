#include "messages/handlers/rules_handler.h"

#include <utility>

#include "foundation/log/logger.h"
#include "messages/handlers/data_set_request.h"

namespace qxagent {

RULES_handler::RULES_handler(std::weak_ptr<IMessageProcessor> processor,
                             std::weak_ptr<IRuleManager> rule_manager, AgentSettingsManager::Ptr settings)
    : processor_(std::move(processor)),
      rule_manager_(std::move(rule_manager)),
      settings_(std::move(settings)) {
  QXLOG(qxlogger::TL::Info, "RULES_handler created");
}

RULES_handler::~RULES_handler() {
  QXLOG(qxlogger::TL::Info, "RULES_handler destroyed");
}

bool RULES_handler::OnEventReset(const std::string& name) {
  if (name != kWaitForAdvancedSettings) {
    return true;
  }
  // Fresh advanced settings call for fresh data; what is held waits for a later reset.
  RequestRules();
  return false;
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
