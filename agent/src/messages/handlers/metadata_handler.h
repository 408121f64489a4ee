// METADATA_handler: takes DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT, the server's answer to a metadata
// request of the download manager, starts the download manager (a repeated Start does nothing) and hands
// it the whole message. It follows no event: every message is handled at once.
//
// Threads:   Process runs on the reader thread, and so do the download manager's calls.
// Ownership: made by the agent core; holds the processor and the download manager weakly (while the
//            download manager is gone, the message is dropped without a log line).
// Errors:    Process returns true; errors of the download manager pass to the caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "downloads/download_manager.h"
#include "foundation/json/json.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"

namespace qxagent {

class METADATA_handler final : public IMessageHandler {
 public:
  METADATA_handler(std::weak_ptr<IMessageProcessor> processor,
                   std::weak_ptr<IDownloadManager> download_manager);
  ~METADATA_handler() override;

  bool Process(const Json& message) override;
  std::vector<std::string> GetMessageTypes() override;
  // None.
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

 private:
  // Constant after construction.
  const std::weak_ptr<IMessageProcessor> processor_;
  const std::weak_ptr<IDownloadManager> download_manager_;
  const std::vector<std::string> message_types_;
};

}  // namespace qxagent
