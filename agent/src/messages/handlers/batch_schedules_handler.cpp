/*
 * Routes schedule messages to the automation manager and requests new schedules when the server
 * announces a change or the advanced settings event is reset. The manager and the processor are
 * both locked for each use, so either may disappear between messages. Failed requests end here and
 * do not reach the caller.
 */
#include "messages/handlers/batch_schedules_handler.h"

#include <exception>
#include <string>
#include <utility>

#include "foundation/log/logger.h"
#include "messages/handlers/data_set_request.h"

namespace qxagent {

BATCH_SCHEDULES_handler::BATCH_SCHEDULES_handler(std::weak_ptr<IMessageProcessor> processor,
                                                 std::weak_ptr<IAutomationManager> automation_manager,
                                                 AgentSettingsManager::Ptr settings)
    : processor_(std::move(processor)),
      automation_manager_(std::move(automation_manager)),
      settings_(std::move(settings)) {
  QXLOG(qxlogger::TL::Info, "BATCH_SCHEDULES_handler created");
}

BATCH_SCHEDULES_handler::~BATCH_SCHEDULES_handler() {
  QXLOG(qxlogger::TL::Info, "BATCH_SCHEDULES_handler destroyed");
}

bool BATCH_SCHEDULES_handler::OnEventReset(const std::string& name) {
  if (name != kWaitForAdvancedSettings) {
    return true;
  }
  // Fresh advanced settings call for fresh data; what is held waits for a later reset.
  RequestSchedules();
  // The result is false whether or not the request went out, since RequestSchedules reports
  // nothing back.
  return false;
}

bool BATCH_SCHEDULES_handler::ProcessMessage(const Json& message) {
  const std::string& type = message["message_type"].string_value();
  if (type == "BATCH_SCHEDULES_CHANGED") {
    QXLOG(qxlogger::TL::Info, "Message BATCH_SCHEDULES_CHANGED received");
    RequestSchedules();
  } else if (type == "DOWNLOAD_BATCH_SCHEDULES_OUTPUT") {
    QXLOG(qxlogger::TL::Info, "Message DOWNLOAD_BATCH_SCHEDULES_OUTPUT received");
    if (auto manager = automation_manager_.lock()) {
      // The new schedules are set before Start, so the manager does not start on the old ones. If
      // SetSchedules throws, Start is skipped and the error leaves ProcessMessage, unlike an error
      // from a stop below.
      manager->SetSchedules(message);
      manager->Start();
    }
  } else if (type == "STOP_BATCH_INSTANCE") {
    QXLOG(qxlogger::TL::Info, "Message STOP_BATCH_INSTANCE received");
    if (auto manager = automation_manager_.lock()) {
      // A stop that could not be stored still holds until the agent stops; the reader goes on.
      try {
        manager->StopBatchInstance(message);
      } catch (const std::exception& error) {
        QXLOG(qxlogger::TL::Error, "The stop could not be stored: {}", std::string(error.what()));
      }
    }
  }
  // Types that match no branch also end here, without a log line.
  return true;
}

void BATCH_SCHEDULES_handler::RequestSchedules() {
  // Checked first, so the stored schedules are not read when there is nothing to send through.
  auto processor = processor_.lock();
  if (!processor) {
    return;
  }
  std::string e_tag;
  if (auto manager = automation_manager_.lock()) {
    // The tag is copied into a local string, so it outlives both the schedules object and the
    // manager pointer, which ends with this block.
    e_tag = manager->GetSchedules()["eTag"].string_value();
  }
  if (!processor->Send_Message(
          MakeDataSetRequest("DOWNLOAD_BATCH_SCHEDULES", settings_->GetAgentIdHolder()->GetId(), e_tag))) {
    QXLOG(qxlogger::TL::Info, "Send message failed");
  }
}

}  // namespace qxagent
