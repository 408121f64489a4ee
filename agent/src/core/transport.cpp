/*
 * Joins the connection worker, the message processor and the queue into one subsystem. A queued
 * message goes through SendQueuedMessage to the processor; an accepted session goes the other way,
 * from the processor through the waker to the queue. Both callbacks hold their target weakly and
 * do nothing more once it is gone.
 */
#include "core/transport.h"

#include <utility>

#include "foundation/log/logger.h"
#include "messages/session_waker.h"

namespace qxagent {

bool SendQueuedMessage(const std::weak_ptr<IMessageProcessor>& processor, Json message) {
  // The local shared pointer keeps the processor alive until the send has returned, even if its
  // owner lets go meanwhile.
  const std::shared_ptr<IMessageProcessor> locked = processor.lock();
  if (!locked) {
    QXLOG(qxlogger::TL::Info, "Can't get message processor");
    return false;
  }
  if (!locked->Send_Message(message)) {
    QXLOG(qxlogger::TL::Info, "Enqueued message was not sent");
    return false;
  }
  return true;
}

// Each member needs an earlier one, so the declaration order matters. The queue's worker may
// already send before the constructor body runs, hence processor_ must be complete by then.
Transport::Transport(AgentSettingsManager::Ptr settings, std::shared_ptr<HeartbeatEngine> heartbeat_engine,
                     std::shared_ptr<busy_mode::IMutableBusyState> busy_state,
                     HandshakeSources handshake_sources, TransportOptions transport_options,
                     MessageQueueParams queue_params)
    : tcp_transport_(std::make_shared<TCP_transport>(heartbeat_engine, settings, std::move(busy_state),
                                                     std::move(transport_options))),
      processor_(std::make_shared<MessageProcessor>(tcp_transport_, heartbeat_engine, settings,
                                                    std::move(handshake_sources))),
      queue_(MakeMessageQueue(
          settings,
          [processor = std::weak_ptr<IMessageProcessor>(processor_)](Json message) {
            return SendQueuedMessage(processor, std::move(message));
          },
          std::move(queue_params))),
      queue_waker_(MakeSessionWaker([queue = std::weak_ptr<IMessageQueue>(queue_)] {
        if (const std::shared_ptr<IMessageQueue> locked = queue.lock()) {
          locked->Wake();
        }
      })) {
  // Both registrations precede any Start, so the first session finds its consumer and its waker in
  // place.
  processor_->RegisterHandler(queue_waker_);
  tcp_transport_->RegisterClient(std::static_pointer_cast<IConnectionConsumer>(processor_));
}

Transport::~Transport() {
  // The worker must not outlive the processor it reports to: stop it before the members go.
  tcp_transport_->Stop();
}

void Transport::Start() {
  QXLOG(qxlogger::TL::Info, "Start transport");
  tcp_transport_->Start();
}

// Ends the connection only; the queue object stays until destruction.
void Transport::Stop() {
  QXLOG(qxlogger::TL::Info, "Stop transport");
  tcp_transport_->Stop();
}

}  // namespace qxagent
