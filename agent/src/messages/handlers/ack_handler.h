// ACK_handler: takes BATCH_INSTANCE_PROGRESS_ACK, the server's acknowledgement of a progress report, and
// takes the acknowledged report ("progress_id", its id in the queue) out of the persistent message queue.
// "status" "ok" and "ignored" both remove the report; any other status (empty or missing included) is
// logged ("ACK error: {}") and leaves the report queued for its next resend.
//
// While any of the three named events is set, acknowledgements are held by the event gate (at most 100)
// and replayed in arrival order once every event is clear.
//
// Threads:   ProcessMessage runs on the reader thread, or in a replay under the processor lock on the
//            thread that changes the event.
// Ownership: made by the agent core; holds the message queue weakly (while it is gone, nothing is
//            removed: "Message queue is not available").
// Errors:    ProcessMessage always returns true and raises nothing of Dequeue's: an ACK whose removal
//            fails (a "progress_id" no file can be named by, a file that cannot be deleted) is logged and
//            ignored, since no field of one message may end the session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "messages/handlers/gated_message_handler.h"
#include "messages/message_queue.h"

namespace qxagent {

class ACK_handler final : public IGatedMessageHandler {
 public:
  explicit ACK_handler(std::weak_ptr<IMessageQueue> message_queue);
  ~ACK_handler() override;

  bool ProcessMessage(const Json& message) override;

 private:
  // Constant after construction.
  const std::weak_ptr<IMessageQueue> message_queue_;
};

}  // namespace qxagent
