// The acknowledgement of a removal started on the computer itself (`notify-uninstall`): a short-lived
// connection of its own, separate from any running service, that waits for the server's answer to its
// HANDSHAKE, sends one UNINSTALL_ACK and gives up after a window (30 s). Whatever happens here, the
// removal goes on.
//
// Threads:   the caller only polls a flag; the connection worker and its reader do the rest (the handler
//            runs on the reader thread).
// Ownership: every object is made and released within the call.
// Errors:    building the connection may raise (the settings' files, the queue's folder); an unreachable
//            or silent server is no error: the window ends with "Send uninstall ack timeout. Uninstall
//            anyway.".
// Blocking:  returns within about one poll of the acknowledgement's write, else after the window plus the
//            time the connection takes to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings/agent_settings_manager.h"
#include "messages/handshake_message.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"
#include "transport/tcp_transport.h"

namespace qxagent {

struct UninstallAckOptions {
  // How long the acknowledgement may take.
  std::chrono::milliseconds window = std::chrono::seconds(30);
  // How often the caller looks whether it was sent.
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  // The server endpoint and the connection's timings.
  TransportOptions transport;
  // The HANDSHAKE's sources; empty gives MakeAgentHandshakeSources of the settings.
  std::function<HandshakeSources(const AgentSettingsManager::Ptr&)> handshake_sources;
};

// The only handler of the acknowledgement's connection. Any answer to the HANDSHAKE ("ok", "busy",
// "duplicate" alike) opens the "WaitHandshake" gate (no HANDSHAKE_handler exists here to do it) and
// sends UNINSTALL_ACK; `sent` becomes true when the line was written. It follows the one event
// "WaitHandshake" and does nothing on its changes.
class HandshakeWaitHandler final : public IMessageHandler {
 public:
  // `sent` must outlive the handler's use on the reader thread.
  HandshakeWaitHandler(std::weak_ptr<IMessageProcessor> processor, std::atomic<bool>* sent,
                       std::string agent_id);

  // Always true: the connection is kept.
  bool Process(const Json& message) override;
  std::vector<std::string> GetMessageTypes() override;
  std::vector<std::string> GetEventNames() override;
  void OnSetEvent(const std::string& name) override;
  void OnResetEvent(const std::string& name) override;

 private:
  // Constant after construction.
  const std::string agent_id_;
  std::atomic<bool>* const sent_;
  const std::weak_ptr<IMessageProcessor> processor_;
};

// Connects, sends UNINSTALL_ACK after the server's handshake answer, and returns once it was written or
// the window has passed: true when it was written, false when the server was not told.
bool SendUninstallAck(const AgentSettingsManager::Ptr& settings, const UninstallAckOptions& options = {});

}  // namespace qxagent
