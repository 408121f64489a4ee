#include "messages/handlers/command_handler.h"

#include <utility>

#include "foundation/log/logger.h"

namespace qxagent {

// The three hooks read best one under the other, where the format would push them to the right.
// clang-format off
COMMAND_handler::COMMAND_handler(std::weak_ptr<IDataSourceManager> data_source_manager)
    : gate_(Default_notification_handler::HoldHooks{
          [this](const Json& held) {
            const auto manager = data_source_manager_.lock();
            return !manager || manager->HoldQuery(held);
          },
          [this](const Json& held) {
            if (const auto manager = data_source_manager_.lock()) {
              manager->ReleaseQuery(held);
            }
          },
          [this](const Json& refused) {
            if (const auto manager = data_source_manager_.lock()) {
              manager->AnswerBusy(refused);
            }
          }}),
      data_source_manager_(std::move(data_source_manager)),
      message_types_{"COMMAND"} {
  // clang-format on
  QXLOG(qxlogger::TL::Info, "COMMAND_handler created");
}

COMMAND_handler::~COMMAND_handler() {
  QXLOG(qxlogger::TL::Info, "COMMAND_handler destroyed");
}

bool COMMAND_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "COMMAND_handler::Process");
  gate_.DeferOrHandle(message, [this](const Json& held) { return ProcessMessage(held); });
  return true;
}

std::vector<std::string> COMMAND_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "COMMAND_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> COMMAND_handler::GetEventNames() {
  return gate_.GetEventNames();
}

void COMMAND_handler::OnSetEvent(const std::string& name) {
  gate_.OnSetEvent(name);
}

void COMMAND_handler::OnResetEvent(const std::string& name) {
  QXLOG(qxlogger::TL::Debug, "COMMAND_handler::OnResetEvent. name: {}", name);
  gate_.ResetAndReplay(name, [this](const Json& held) { return ProcessMessage(held); });
}

bool COMMAND_handler::ProcessMessage(const Json& message) {
  if (auto manager = data_source_manager_.lock()) {
    manager->RunQuery(message);
  }
  return true;
}

}  // namespace qxagent
