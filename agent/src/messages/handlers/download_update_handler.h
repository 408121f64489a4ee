// DOWNLOAD_UPDATE_handler: takes DOWNLOAD_AGENT_UPDATE_OUTPUT, the server's answer to the agent's
// DOWNLOAD_AGENT_UPDATE request, hands the whole message to the self-updater together with the writer
// that puts the package from "agent_binary" on disk, and then resets "WaitForAgentUpgrade" whatever the
// self-updater answered, so that held messages of other handlers may be replayed. It follows no event:
// every message is handled at once.
//
// Threads:   Process runs on the reader thread, and so does the install; the reset tells the
//            subscribers (and replays their held messages) on that thread.
// Ownership: made by the agent core; holds the processor and the self-updater weakly.
// Errors:    Process returns false, to have the connection made again, when "agent_version" or
//            "agent_binary" is missing or empty (the event is then not reset) and when the self-updater
//            refused the update (the event is reset first). A self-updater that is gone gives true and no
//            reset.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"
#include "toolkits/autoupdate/auto_updater.h"

namespace qxagent {

class DOWNLOAD_UPDATE_handler final : public IMessageHandler {
 public:
  // Writes the package carried by a DOWNLOAD_AGENT_UPDATE_OUTPUT message to a path; true when written.
  using BinaryWriter = std::function<bool(const Json& message, const std::filesystem::path& path)>;

  // `writer` is handed on to the self-updater unchanged (the agent core passes DownloadBinary).
  DOWNLOAD_UPDATE_handler(std::weak_ptr<IMessageProcessor> processor,
                          std::weak_ptr<auto_update::IAutoUpdater> auto_updater, BinaryWriter writer);
  ~DOWNLOAD_UPDATE_handler() override;

  bool Process(const Json& message) override;
  std::vector<std::string> GetMessageTypes() override;
  // None.
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

 private:
  // Constant after construction.
  const std::weak_ptr<IMessageProcessor> processor_;
  const std::weak_ptr<auto_update::IAutoUpdater> auto_updater_;
  const BinaryWriter writer_;
  const std::vector<std::string> message_types_;
};

}  // namespace qxagent
