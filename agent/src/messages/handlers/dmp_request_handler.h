// DMP_REQUEST_handler: the handler of the two diagnostic-dump messages. DOWNLOAD_DMP_REQUEST is answered
// with the DOWNLOAD_DMP_RESPONSE that ProcessDmpRequest makes (building the archive on the first request
// for a name); DELETE_DMP removes the archive and is not answered.
//
// Events: messages that arrive while "WaitHandshake" is set are dropped (never replayed); the other two
// events do not hold this handler back.
//
// Threads:   Process runs on the reader thread and hands each DOWNLOAD_DMP_REQUEST to the handler's own
//            dump worker, which handles them one at a time in the order they came: the reader goes on with
//            other messages while an archive is built, and a request for a name whose archive is being
//            built waits for that build and then reads its archive. DELETE_DMP is carried out on the reader
//            when the worker has nothing to do, else queued behind the requests before it. The worker's
//            first run, at construction, removes the dump folders that builds cut short by an earlier end
//            of the agent (a kill) left in the dumps folder, before it builds anything.
// Ownership: made by the agent core; holds the processor weakly (while it is gone, the answer is built and
//            dropped); `stop` reads the core's stop flag. The destructor ends a build in progress (its zip
//            run is stopped), drops what is queued and joins the worker.
// Errors:    ProcessMessage returns false, to have the connection made again, when DELETE_DMP names nothing
//            removable (empty or not a plain name) or its removal on the reader fails; an entry the agent
//            did not make is not removed, and that refusal keeps the connection. An answer the
//            worker cannot write, a queued removal that fails and a folder that cannot be listed during a
//            build are logged at error level; the server's next request asks again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/system/async_processor.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/message_processor.h"
#include "processes/launch_result.h"
#include "processes/zip_archive.h"

namespace qxagent {

class DMP_REQUEST_handler final : public IGatedMessageHandler {
 public:
  DMP_REQUEST_handler(std::weak_ptr<IMessageProcessor> processor, AgentSettingsManager::Ptr settings,
                      process_tools::StopPendingFunc stop, ZipProgram zip = {});
  ~DMP_REQUEST_handler() override;

  bool ProcessMessage(const Json& message) override;

 private:
  // What the handler and its dump worker share. The worker's task holds it, never the handler, so that
  // the handler may go on any thread (also on the worker's own, when the processor's last owner lets go
  // there) while the worker ends its run.
  struct DumpWork;

  // Constant after construction.
  const AgentSettingsManager::Ptr settings_;
  const std::shared_ptr<DumpWork> work_;
  // Made last and released first.
  std::shared_ptr<IListener> worker_;
};

}  // namespace qxagent
