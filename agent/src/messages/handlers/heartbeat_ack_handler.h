// HEARTBEAT_ACK_handler: passes the server's heartbeat acknowledgements to the heartbeat engine.
//
// Threads:   Process runs on the reader thread.
// Ownership: holds the engine weakly; subscribes to no event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "messages/message_handler.h"
#include "transport/heartbeat_engine.h"

namespace qxagent {

class HEARTBEAT_ACK_handler final : public IMessageHandler {
 public:
  explicit HEARTBEAT_ACK_handler(std::weak_ptr<HeartbeatEngine> heartbeat_engine);
  ~HEARTBEAT_ACK_handler() override;

  // Always true.
  bool Process(const Json& message) override;
  std::vector<std::string> GetMessageTypes() override;
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

 private:
  // Constant after construction.
  const std::vector<std::string> message_types_;
  const std::weak_ptr<HeartbeatEngine> heartbeat_engine_;
};

}  // namespace qxagent
