// Transport: the part of the agent that owns the server connection and what talks through it directly:
// the connection worker (TCP_transport), the message processor and the persistent message queue. It
// builds the three and wires them: the processor is the worker's consumer, and the queue sends through
// the processor, which it holds only weakly, so no cycle keeps them alive. Each session the server accepts
// wakes the queue, so that what was queued while the agent was offline goes out at once.
//
// Threads:   Start and Stop from the agent core's thread; the getters from any thread.
// Ownership: owns the three; releases them in the order queue, processor, connection worker. The
//            destructor stops a worker that still runs.
// Errors:    the constructor passes on what building the three raises (the queue's folder, say).
// Blocking:  Stop returns once the worker has ended (within seconds, whatever it was blocked in).
#pragma once

#include <memory>
#include <optional>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/system/subsystem.h"
#include "messages/handshake_message.h"
#include "messages/message_handler.h"
#include "messages/message_processor.h"
#include "messages/message_queue.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"
#include "transport/tcp_transport.h"

namespace qxagent {

class Transport final : public ISubsystem {
 public:
  // The queue starts its own worker at once; the connection worker starts only in Start.
  Transport(AgentSettingsManager::Ptr settings, std::shared_ptr<HeartbeatEngine> heartbeat_engine,
            std::shared_ptr<busy_mode::IMutableBusyState> busy_state, HandshakeSources handshake_sources,
            TransportOptions transport_options = {}, MessageQueueParams queue_params = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts the connection worker.
  void Start() override;
  // Stops the connection worker; the processor is told of the end of the connection.
  void Stop() override;

  std::shared_ptr<MessageProcessor> GetMessageProcessor() const { return processor_; }
  std::shared_ptr<IMessageQueue> GetMessageQueue() const { return queue_; }
  // The validity of the server certificate of the current connection; none between connections.
  std::optional<CertificateValidity> GetPeerCertificateValidity() const {
    return tcp_transport_->GetPeerCertificateValidity();
  }

 private:
  // Constant after construction; released in the reverse order.
  const std::shared_ptr<TCP_transport> tcp_transport_;
  const std::shared_ptr<MessageProcessor> processor_;
  const std::shared_ptr<IMessageQueue> queue_;
  // Wakes the queue when a session is accepted; the processor holds it only weakly.
  const std::shared_ptr<IMessageHandler> queue_waker_;
};

// The queue's send function: `message` through the processor's Send_Message. False, logged, when the
// processor is gone ("Can't get message processor") or does not write it ("Enqueued message was not
// sent"); the queue then keeps the message for its resend rules.
bool SendQueuedMessage(const std::weak_ptr<IMessageProcessor>& processor, Json message);

}  // namespace qxagent
