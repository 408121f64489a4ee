#include "messages/handlers/dmp_request_handler.h"

#include <utility>

#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"
#include "messages/handlers/diagnostic_dump.h"

namespace qxagent {

DMP_REQUEST_handler::DMP_REQUEST_handler(std::weak_ptr<IMessageProcessor> processor,
                                         AgentSettingsManager::Ptr settings,
                                         process_tools::StopPendingFunc stop, ZipProgram zip)
    : message_types_{"DOWNLOAD_DMP_REQUEST", "DELETE_DMP"},
      processor_(std::move(processor)),
      stop_(std::move(stop)),
      settings_(std::move(settings)),
      zip_(std::move(zip)) {
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler created");
}

DMP_REQUEST_handler::~DMP_REQUEST_handler() {
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler destroyed");
}

bool DMP_REQUEST_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler::Process.");
  return gate_.DropOrHandle(message, [this](const Json& fresh) { return ProcessMessage(fresh); });
}

std::vector<std::string> DMP_REQUEST_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "DMP_REQUEST_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> DMP_REQUEST_handler::GetEventNames() {
  return gate_.GetEventNames();
}

void DMP_REQUEST_handler::OnSetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "DMP_REQUEST_handler::OnSetEvent. name: {}", name);
  gate_.OnSetEvent(name);
}

void DMP_REQUEST_handler::OnResetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "DMP_REQUEST_handler::OnResetEvent. name: {}", name);
  gate_.OnResetEvent(name);
}

bool DMP_REQUEST_handler::ProcessMessage(const Json& message) {
  const std::string& type = message["message_type"].string_value();
  QXLOG(qxlogger::TL::Info, "Process message type: {}", type);
  QXLOG(qxlogger::TL::Info, "DMP REQUEST: {}", qxlogger::MessageLogExcerpt(message));
  if (type == "DOWNLOAD_DMP_REQUEST") {
    const Json answer = ProcessDmpRequest(message, settings_, stop_, zip_);
    auto processor = processor_.lock();
    // The agent is stopping: there is nobody to answer.
    return processor ? processor->Send_Message(answer) : true;
  }
  if (type == "DELETE_DMP") {
    return RemoveDmpFile(message, settings_);
  }
  return true;
}

}  // namespace qxagent
