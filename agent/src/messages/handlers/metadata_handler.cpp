/*
 * Passes the server's package metadata to the download manager, starting the manager first. The
 * manager is held weakly and locked for one call, so it cannot be destroyed between the start and
 * the delivery.
 */
#include "messages/handlers/metadata_handler.h"

#include <utility>

#include "foundation/log/logger.h"

namespace qxagent {

METADATA_handler::METADATA_handler(std::weak_ptr<IMessageProcessor> processor,
                                   std::weak_ptr<IDownloadManager> download_manager)
    : processor_(std::move(processor)),
      download_manager_(std::move(download_manager)),
      message_types_{"DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT"} {
  QXLOG(qxlogger::TL::Info, "METADATA_handler created");
}

METADATA_handler::~METADATA_handler() {
  QXLOG(qxlogger::TL::Info, "METADATA_handler destroyed");
}

bool METADATA_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "METADATA_handler::Process");
  if (auto manager = download_manager_.lock()) {
    // The answer may come before the offline starter started the download manager.
    manager->Start();
    // Start runs before every delivery, so it has to tolerate a manager that is already running.
    manager->OnMetadataReceived(message);
  }
  // The message counts as handled even when the manager is gone and the metadata went nowhere.
  return true;
}

std::vector<std::string> METADATA_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "METADATA_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> METADATA_handler::GetEventNames() {
  return {};
}

void METADATA_handler::OnSetEvent(const std::string& /*name*/) {
  QXLOG(qxlogger::TL::Debug, "METADATA_handler::OnSetEvent. Do nothing");
}

void METADATA_handler::OnResetEvent(const std::string& /*name*/) {
  QXLOG(qxlogger::TL::Debug, "METADATA_handler::OnResetEvent. Do nothing");
}

}  // namespace qxagent
