/*
 * Runs one temporary connection from start to stop and reports whether its acknowledgement was
 * written. The calling thread and the handler share a single atomic flag: SendUninstallAck
 * registers the handler, starts the transport, then polls the flag until it turns true or the
 * deadline passes. The transport is stopped on both outcomes.
 */
#include "core/uninstall_ack.h"

#include <thread>
#include <utility>

#include "core/agent_parts.h"
#include "core/transport.h"
#include "foundation/log/logger.h"
#include "toolkits/uninstall_agent/linux/uninstall_agent.h"
#include "transport/busy_mode.h"
#include "transport/heartbeat_engine.h"

namespace qxagent {

HandshakeWaitHandler::HandshakeWaitHandler(std::weak_ptr<IMessageProcessor> processor,
                                           std::atomic<bool>* sent, std::string agent_id)
    : agent_id_(std::move(agent_id)), sent_(sent), processor_(std::move(processor)) {}

bool HandshakeWaitHandler::Process(const Json& /*message*/) {
  QXLOG(qxlogger::TL::Debug, "HandshakeWaitHandler::Process");
  // The handler is registered with the very processor it points back to, so it holds it weakly.
  // Once the processor is gone, nothing is sent and the flag stays false.
  const std::shared_ptr<IMessageProcessor> processor = processor_.lock();
  if (!processor) {
    return true;
  }
  processor->ResetEvent(kWaitHandshake);
  QXLOG(qxlogger::TL::Info, "Manual uninstall. Sending UNINSTALL_ACK_MESSAGE");
  // Written, not only queued behind a resend of the message queue: the transport stops once it is.
  sent_->store(processor->SendAndWait(MakeUninstallAck(agent_id_)));
  return true;
}

std::vector<std::string> HandshakeWaitHandler::GetMessageTypes() {
  return {"HANDSHAKE"};
}

std::vector<std::string> HandshakeWaitHandler::GetEventNames() {
  return {kWaitHandshake};
}

void HandshakeWaitHandler::OnSetEvent(const std::string& /*name*/) {}

void HandshakeWaitHandler::OnResetEvent(const std::string& /*name*/) {}

bool SendUninstallAck(const AgentSettingsManager::Ptr& settings, const UninstallAckOptions& options) {
  auto heartbeat_engine = std::make_shared<HeartbeatEngine>(settings->GetAgentIdHolder());
  HandshakeSources sources =
      options.handshake_sources ? options.handshake_sources(settings) : MakeAgentHandshakeSources(settings);
  // Declared before the transport: the handler writes it on the reader thread until the transport has
  // stopped.
  std::atomic<bool> sent{false};
  Transport transport(settings, heartbeat_engine, busy_mode::MakeMutableBusyState(), std::move(sources),
                      options.transport);
  const std::shared_ptr<MessageProcessor> processor = transport.GetMessageProcessor();
  // Registered before Start, so that even the earliest answer finds its handler. The agent id is
  // read once here and kept by the handler.
  processor->RegisterHandler(
      std::make_shared<HandshakeWaitHandler>(processor, &sent, settings->GetAgentIdHolder()->GetId()));
  transport.Start();

  // The steady clock keeps a change of the system time from stretching or cutting the window. With
  // 30 s and a 100 ms poll, a check at 29.95 s still sleeps once more and the loop ends near 30.05
  // s.
  const auto deadline = std::chrono::steady_clock::now() + options.window;
  while (!sent.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(options.poll);
  }
  // Read once, so the log line and the returned value agree; a write that finishes during Stop is
  // not counted.
  const bool told = sent.load();
  if (!told) {
    QXLOG(qxlogger::TL::Info, "Send uninstall ack timeout. Uninstall anyway.");
  }
  transport.Stop();
  return told;
}

}  // namespace qxagent
