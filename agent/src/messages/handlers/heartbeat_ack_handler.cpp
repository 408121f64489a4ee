/*
 * Hands each heartbeat acknowledgement to the heartbeat engine, whose OnAck judges it and supplies
 * the result of Process. The engine is held weakly, so it is locked for the length of one call and
 * may be gone by the time a message arrives.
 */
#include "messages/handlers/heartbeat_ack_handler.h"

#include "foundation/log/log_excerpt.h"
#include "foundation/log/logger.h"

namespace qxagent {

HEARTBEAT_ACK_handler::HEARTBEAT_ACK_handler(std::weak_ptr<HeartbeatEngine> heartbeat_engine)
    : message_types_{"HEARTBEAT_ACK"}, heartbeat_engine_(std::move(heartbeat_engine)) {
  QXLOG(qxlogger::TL::Info, "HEARTBEAT_ACK_handler created");
}

HEARTBEAT_ACK_handler::~HEARTBEAT_ACK_handler() {
  QXLOG(qxlogger::TL::Info, "HEARTBEAT_ACK_handler destroyed");
}

bool HEARTBEAT_ACK_handler::Process(const Json& message) {
  QXLOG(qxlogger::TL::Info, "HEARTBEAT_ACK_handler::Process: {}", qxlogger::MessageLogExcerpt(message));
  if (auto engine = heartbeat_engine_.lock()) {
    // The engine's own result is passed on, so a false from OnAck reaches the caller of Process;
    // with no engine left, the message counts as handled.
    return engine->OnAck(message);
  }
  return true;
}

std::vector<std::string> HEARTBEAT_ACK_handler::GetMessageTypes() {
  QXLOG(qxlogger::TL::Info, "HEARTBEAT_ACK_handler::GetMessageTypes");
  return message_types_;
}

std::vector<std::string> HEARTBEAT_ACK_handler::GetEventNames() {
  return {};
}

void HEARTBEAT_ACK_handler::OnSetEvent(const std::string& /*name*/) {
  QXLOG(qxlogger::TL::Debug, "HEARTBEAT_ACK_handler::OnSetEvent. Do nothing");
}

void HEARTBEAT_ACK_handler::OnResetEvent(const std::string& /*name*/) {
  QXLOG(qxlogger::TL::Debug, "HEARTBEAT_ACK_handler::OnResetEvent. Do nothing");
}

}  // namespace qxagent
