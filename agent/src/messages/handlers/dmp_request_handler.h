// DMP_REQUEST_handler: the handler of the two diagnostic-dump messages. DOWNLOAD_DMP_REQUEST is answered
// at once with the DOWNLOAD_DMP_RESPONSE that ProcessDmpRequest makes (building the archive on the first
// request for a name); DELETE_DMP removes the archive and is not answered.
//
// Events: messages that arrive while "WaitHandshake" is set are dropped (never replayed); the other two
// events do not hold this handler back.
//
// Threads:   Process runs on the reader thread, and so does the whole dump work: no further line is read
//            while an archive is built. OnSetEvent/OnResetEvent run under the processor lock.
// Ownership: made by the agent core; holds the processor weakly (while it is gone, the answer is built and
//            dropped, and Process returns true); `stop` reads the core's stop flag.
// Errors:    Process returns false, to have the connection made again, when the answer is not written and
//            when DELETE_DMP names nothing removable (empty or not a plain name) or the removal fails.
//            A folder that cannot be listed during a build raises out of Process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/handlers/default_notification_handler.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"
#include "processes/launch_result.h"
#include "processes/zip_archive.h"

namespace qxagent {

class DMP_REQUEST_handler final : public IMessageHandler {
 public:
  DMP_REQUEST_handler(std::weak_ptr<IMessageProcessor> processor, AgentSettingsManager::Ptr settings,
                      process_tools::StopPendingFunc stop, ZipProgram zip = {});
  ~DMP_REQUEST_handler() override;

  bool Process(const Json& message) override;
  std::vector<std::string> GetMessageTypes() override;
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

 private:
  bool ProcessMessage(const Json& message);

  // Constant after construction.
  const std::vector<std::string> message_types_;
  const std::weak_ptr<IMessageProcessor> processor_;
  // The event gate guards its own state.
  Default_notification_handler gate_;
  // Constant after construction.
  const process_tools::StopPendingFunc stop_;
  const AgentSettingsManager::Ptr settings_;
  const ZipProgram zip_;
};

}  // namespace qxagent
