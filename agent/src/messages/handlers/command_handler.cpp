/*
 * Passes each step of a COMMAND to the data-source manager: counting it while held, releasing it,
 * answering busy or running it. Each call locks the weak pointer afresh, which keeps the manager
 * alive until that call ends.
 */
#include "messages/handlers/command_handler.h"

#include <utility>

#include "foundation/log/logger.h"

namespace qxagent {

COMMAND_handler::COMMAND_handler(std::weak_ptr<IDataSourceManager> data_source_manager)
    : data_source_manager_(std::move(data_source_manager)) {
  QXLOG(qxlogger::TL::Info, "COMMAND_handler created");
}

COMMAND_handler::~COMMAND_handler() {
  QXLOG(qxlogger::TL::Info, "COMMAND_handler destroyed");
}

bool COMMAND_handler::HoldMessage(const Json& message) {
  const auto manager = data_source_manager_.lock();
  // With the manager gone there is no limit to ask, so the message counts as held.
  return !manager || manager->HoldQuery(message);
}

void COMMAND_handler::ReleaseMessage(const Json& message) {
  if (const auto manager = data_source_manager_.lock()) {
    manager->ReleaseQuery(message);
  }
}

void COMMAND_handler::RefuseMessage(const Json& message) {
  if (const auto manager = data_source_manager_.lock()) {
    manager->AnswerBusy(message);
  }
}

bool COMMAND_handler::ProcessMessage(const Json& message) {
  if (auto manager = data_source_manager_.lock()) {
    manager->RunQuery(message);
  }
  return true;
}

}  // namespace qxagent
