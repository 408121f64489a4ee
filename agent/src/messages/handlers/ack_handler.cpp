#include "messages/handlers/ack_handler.h"

#include <exception>
#include <utility>

#include "foundation/log/logger.h"

namespace qxagent {

ACK_handler::ACK_handler(std::weak_ptr<IMessageQueue> message_queue)
    : message_queue_(std::move(message_queue)) {
  QXLOG(qxlogger::TL::Info, "ACK_handler created");
}

ACK_handler::~ACK_handler() {
  QXLOG(qxlogger::TL::Info, "ACK_handler destroyed");
}

bool ACK_handler::ProcessMessage(const Json& message) {
  const std::string& status = message["status"].string_value();
  if (status != "ok" && status != "ignored") {
    QXLOG(qxlogger::TL::Info, "ACK error: {}", status);
    return true;
  }
  std::string id;
  if (message["message_type"].string_value() == "BATCH_INSTANCE_PROGRESS_ACK") {
    id = message["progress_id"].string_value();
    // An empty id is passed on as well: the queue finds no entry for it and logs the attempt.
    if (auto queue = message_queue_.lock()) {
      // The id is the server's text: whatever it holds, a failed removal ends this ACK, not the session.
      try {
        queue->Dequeue(id);
      } catch (const std::exception& error) {
        QXLOG(qxlogger::TL::Error, "ACK of a progress_id of {} bytes ignored: {}", id.size(), error.what());
      }
    } else {
      QXLOG(qxlogger::TL::Info, "Message queue is not available");
    }
  }
  if (id.empty()) {
    QXLOG(qxlogger::TL::Info, "ACK has an empty ID");
  }
  return true;
}

}  // namespace qxagent
