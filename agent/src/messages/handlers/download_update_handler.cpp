/*
 * Passes a downloaded agent update on to the self-updater and then ends the wait for it. Process
 * first checks that the message carries a version and a package, then takes a strong reference to
 * the updater, runs the install and only afterwards resets the event through the processor. The
 * install result, not the reset, decides what the caller gets back. The event hooks only log.
 */
#include "messages/handlers/download_update_handler.h"

#include <utility>

#include "foundation/log/logger.h"

namespace qxagent {

DOWNLOAD_UPDATE_handler::DOWNLOAD_UPDATE_handler(std::weak_ptr<IMessageProcessor> processor,
                                                 std::weak_ptr<auto_update::IAutoUpdater> auto_updater,
                                                 BinaryWriter writer)
    : processor_(std::move(processor)),
      auto_updater_(std::move(auto_updater)),
      writer_(std::move(writer)),
      message_types_{"DOWNLOAD_AGENT_UPDATE_OUTPUT"} {
  QXLOG(qxlogger::TL::Info, "DOWNLOAD_UPDATE_handler created");
}

DOWNLOAD_UPDATE_handler::~DOWNLOAD_UPDATE_handler() {
  QXLOG(qxlogger::TL::Info, "DOWNLOAD_UPDATE_handler destroyed");
}

bool DOWNLOAD_UPDATE_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "DOWNLOAD_UPDATE_handler::Process");
  const std::string& version = message["agent_version"].string_value();
  QXLOG(qxlogger::TL::Info, "agent_version:{}, install_type:{}", version,
        message["install_type"].string_value());
  // Checked before the updater is touched: a message with a version but an empty package returns
  // false here, with nothing installed.
  if (version.empty() || message["agent_binary"].string_value().empty()) {
    QXLOG(qxlogger::TL::Info, "Some required attributes not found");
    return false;
  }
  // The strong reference keeps the updater alive until the install has returned.
  auto updater = auto_updater_.lock();
  if (!updater) {
    return true;
  }
  // Kept in a variable, since returning it directly would skip the reset below when the update is
  // refused.
  const bool installed = updater->On_NewVersionDownloaded(message, writer_);
  // The server has answered either way: the upgrade wait ends, also after a refused update.
  if (auto processor = processor_.lock()) {
    processor->ResetEvent(kWaitForAgentUpgrade);
  }
  return installed;
}

std::vector<std::string> DOWNLOAD_UPDATE_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "DOWNLOAD_UPDATE_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> DOWNLOAD_UPDATE_handler::GetEventNames() {
  return {};
}

void DOWNLOAD_UPDATE_handler::OnSetEvent(const std::string& /*name*/) {
  QXLOG(qxlogger::TL::Debug, "DOWNLOAD_UPDATE_handler::OnSetEvent. Do nothing");
}

void DOWNLOAD_UPDATE_handler::OnResetEvent(const std::string& /*name*/) {
  QXLOG(qxlogger::TL::Debug, "DOWNLOAD_UPDATE_handler::OnResetEvent. Do nothing");
}

}  // namespace qxagent
